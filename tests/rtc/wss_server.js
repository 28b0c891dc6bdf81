// Local TLS WebSocket server for the WebSocket client tests.
// argv: cert.pem key.pem. Prints "PORT <n>" once listening. Echoes every message; answers
// "?info" with the handshake's subprotocol header, Host and SNI name as JSON; "!kill" destroys
// the TCP connection without a closing handshake; "!mute" stops reading from the connection, so
// the client's writes and its closing handshake stay pending.
const path = require('path');
const https = require('https');
const fs = require('fs');
const { WebSocketServer } = require(path.join(process.env.QM_NODE_MODULES, 'ws'));

const server = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
const wss = new WebSocketServer({ server, handleProtocols: (protocols) => protocols.values().next().value || false });
wss.on('connection', (ws, req) => {
  const info = {
    protocol: req.headers['sec-websocket-protocol'] || '',
    host: req.headers.host || '',
    sni: req.socket.servername || '',
  };
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data.toString() === '?info') return ws.send(JSON.stringify(info));
    if (!isBinary && data.toString() === '!kill') return ws._socket.destroy();
    if (!isBinary && data.toString() === '!mute') return ws._socket.pause();
    ws.send(data, { binary: isBinary });
  });
});
server.on('tlsClientError', () => {});
server.listen(0, '0.0.0.0', () => console.log('PORT ' + server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
