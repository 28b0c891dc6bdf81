// rtc answering a real Chromium (headless) that offers like a phone: negotiated channel id 2,
// 16 MiB each way in messages up to 262144 bytes. argv[2]: the rtc stdio peer binary.
// Exits 77 (skipped) when no Chromium is installed.
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { WebSocketServer } = require(path.join(process.env.QM_NODE_MODULES, 'ws'));

const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'].find((p) => fs.existsSync(p));
if (!chromium) {
  console.log('chromium not installed: skipped');
  process.exit(77);
}
const BYTES = 16 << 20;

const page = `<html><body><script>
const ws = new WebSocket('ws://' + location.host + '/');
const pc = new RTCPeerConnection();
const dc = pc.createDataChannel('bench', { negotiated: true, id: 2 });
dc.binaryType = 'arraybuffer';
let got = 0;
dc.onmessage = (e) => {
  got += e.data.byteLength;
  if (got === ${BYTES}) ws.send(JSON.stringify({ type: 'received', bytes: got }));
};
dc.onopen = async () => {
  ws.send(JSON.stringify({ type: 'open' }));
  dc.bufferedAmountLowThreshold = 1 << 20;
  const sizes = [1, 1171, 65536, 262144];
  let sent = 0, i = 0;
  while (sent < ${BYTES}) {
    if (dc.bufferedAmount > (4 << 20)) { await new Promise((r) => (dc.onbufferedamountlow = r)); continue; }
    const n = Math.min(sizes[i++ % sizes.length], ${BYTES} - sent);
    dc.send(new Uint8Array(n).fill(i & 0xff));
    sent += n;
  }
};
pc.onicecandidate = (e) => e.candidate && ws.send(JSON.stringify({ type: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid }));
ws.onmessage = async (m) => {
  const e = JSON.parse(m.data);
  if (e.type === 'description') await pc.setRemoteDescription({ type: 'answer', sdp: e.sdp });
  if (e.type === 'candidate') await pc.addIceCandidate({ candidate: e.candidate, sdpMid: e.mid || '0' });
};
ws.onopen = async () => {
  await pc.setLocalDescription(await pc.createOffer());
  ws.send(JSON.stringify({ type: 'description', sdp: pc.localDescription.sdp, descType: 'offer' }));
};
</script></body></html>`;

const server = http.createServer((req, res) => res.end(page));
const wss = new WebSocketServer({ server });
const rtcPeer = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const toRtc = (o) => rtcPeer.stdin.write(JSON.stringify(o) + '\n');
let browser = null;
let browserSocket = null;
let rtcDone = false, chromiumDone = false;
const profile = '/tmp/rtc-chromium-' + process.pid;
const finish = (code, text) => {
  console.log(text);
  if (browser) browser.kill('SIGKILL');
  rtcPeer.kill('SIGKILL');
  setTimeout(() => {
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  }, 200);
};
setTimeout(() => finish(1, 'timed out'), 60000);

readline.createInterface({ input: rtcPeer.stdout }).on('line', (line) => {
  const e = JSON.parse(line);
  if (e.type === 'description' || e.type === 'candidate') browserSocket.send(line);
  if (e.type === 'open') {
    toRtc({ cmd: 'expect', bytes: BYTES });
    toRtc({ cmd: 'send', bytes: BYTES, size: 262144 });
  }
  if (e.type === 'done') {
    rtcDone = true;
    console.log('rtc received ' + e.bytes + ' bytes from Chromium');
    if (chromiumDone) finish(0, 'ok');
  }
});

wss.on('connection', (socket) => {
  browserSocket = socket;
  toRtc({ cmd: 'init', role: 'answer' });
  socket.on('message', (data) => {
    const e = JSON.parse(data.toString());
    if (e.type === 'description') toRtc({ cmd: 'remote', sdp: e.sdp, descType: e.descType });
    if (e.type === 'candidate') toRtc({ cmd: 'candidate', candidate: e.candidate, mid: e.mid });
    if (e.type === 'received') {
      chromiumDone = true;
      console.log('Chromium received ' + e.bytes + ' bytes from rtc');
      if (rtcDone) finish(0, 'ok');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  browser = spawn(chromium, ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--user-data-dir=' + profile, `http://127.0.0.1:${server.address().port}/`],
  { stdio: 'ignore' });
});
