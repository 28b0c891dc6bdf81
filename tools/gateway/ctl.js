#!/usr/bin/env node
'use strict';
// Sends one command to the gateway's control channel and prints the answer.
const net = require('node:net');

const HELP = `Usage: node tools/gateway/ctl.js CONTROL_PORT '{"cmd":"status"}'

Sends one JSON command to the stand-in gateway's control channel on 127.0.0.1 and prints the JSON
answer on stdout. Exit code 0 when the answer says "ok": true, 1 otherwise, 2 on bad usage.
Commands: see node tools/gateway/server.js --help.
`;

const [port, command] = process.argv.slice(2);
if (port === '--help' || port === '-h') {
  process.stdout.write(HELP);
  process.exit(0);
}
if (!/^\d+$/.test(port || '') || !command) {
  process.stderr.write(HELP);
  process.exit(2);
}
try {
  JSON.parse(command);
} catch {
  process.stderr.write('ctl: the command is not JSON\n');
  process.exit(2);
}
const sock = net.connect(Number(port), '127.0.0.1', () => sock.write(`${command.replace(/\n/g, ' ')}\n`));
let buf = '';
sock.setEncoding('utf8');
sock.on('data', (d) => {
  buf += d;
  const nl = buf.indexOf('\n');
  if (nl < 0) return;
  const line = buf.slice(0, nl);
  process.stdout.write(`${line}\n`);
  sock.end();
  let ok = false;
  try {
    ok = JSON.parse(line).ok === true;
  } catch {
    ok = false;
  }
  process.exitCode = ok ? 0 : 1;
});
sock.on('error', (e) => {
  process.stderr.write(`ctl: ${e.message}\n`);
  process.exit(1);
});
