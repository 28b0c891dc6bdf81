// Throughput peer on node-datachannel (libdatachannel); same line protocol as peer.cpp.
const path = require('path');
const fs = require('fs');
const readline = require('readline');
const ndc = require(path.join(process.env.QM_NODE_MODULES, 'node-datachannel'));

const HIGH = 4 << 20; // same pacing as the rtc peer
const LOW = 1 << 20;
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
ndc.initLogger('Warning', (level, message) => process.stderr.write('ndc ' + level + ' ' + message + '\n'));

let pc = null, dc = null, received = 0, expected = 0, toSend = 0, payload = null;

function status(key) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp('^' + key + '\\s+(\\d+)', 'm'));
  return m ? Number(m[1]) : -1;
}

function makeChannel() {
  dc = pc.createDataChannel('bench', { negotiated: true, id: 2 });
  dc.onOpen(() => emit({ type: 'open' }));
  dc.onClosed(() => emit({ type: 'closed' }));
  dc.onMessage((msg) => {
    received += msg.byteLength !== undefined ? msg.byteLength : Buffer.byteLength(msg);
    if (received === expected) emit({ type: 'done', bytes: received });
  });
  dc.setBufferedAmountLowThreshold(LOW);
}

function pump() {
  while (toSend > 0 && dc.bufferedAmount() < HIGH) {
    const n = Math.min(toSend, payload.length);
    // libdatachannel returns false when it queued the message instead of sending it at once.
    dc.sendMessageBinary(n === payload.length ? payload : payload.subarray(0, n));
    toSend -= n;
  }
  if (toSend === 0 && dc.bufferedAmount() === 0) emit({ type: 'sent', rssKiB: status('VmRSS:'), hwmKiB: status('VmHWM:') });
}

const handlers = {
  init(c) {
    const offer = c.role === 'offer';
    pc = new ndc.PeerConnection('bench', { iceServers: [], disableAutoNegotiation: !offer });
    pc.onLocalDescription((sdp, type) => emit({ type: 'description', sdp, descType: type }));
    pc.onLocalCandidate((candidate, mid) => emit({ type: 'candidate', candidate, mid }));
    pc.onStateChange((state) => emit({ type: 'state', state }));
    if (offer) makeChannel();
  },
  remote(c) {
    pc.setRemoteDescription(c.sdp, c.descType);
    if (!dc) {
      makeChannel();
      pc.setLocalDescription();
    }
  },
  candidate(c) { pc.addRemoteCandidate(c.candidate, c.mid || '0'); },
  expect(c) { expected = c.bytes; },
  progress() { emit({ type: 'progress', bytes: received }); },
  rss() { emit({ type: 'rss', rssKiB: status('VmRSS:'), hwmKiB: status('VmHWM:') }); },
  send(c) {
    payload = Buffer.alloc(c.size);
    for (let i = 0; i < c.size; i++) payload[i] = (i * 131) & 0xff;
    toSend = c.bytes;
    dc.onBufferedAmountLow(pump);
    pump();
  },
  exit() {
    if (dc) dc.close();
    if (pc) pc.close();
    ndc.cleanup();
    process.exit(0);
  },
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim()) handlers[JSON.parse(line).cmd](JSON.parse(line));
});
