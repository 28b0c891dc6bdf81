// A node-datachannel (libdatachannel) peer driven over stdin/stdout, one JSON object per line.
// Commands: init (role, channels, echo, greet, tamper, maxMessageSize), remote, candidate, channel,
// next (a negotiated channel on the id the phone's rule gives next), send, echo, close, closepc, exit.
// Events: description, candidate, state, open, closed, error, message (size + sha-256), sent, low,
// next (its id), sctpreset (below); events of a channel made by next carry its serial number too.
const path = require('path');
const crypto = require('crypto');
const readline = require('readline');
const ndc = require(path.join(process.env.QM_NODE_MODULES, 'node-datachannel'));
const { nextChannelId } = require(path.join(__dirname, '../../tools/phone/lib/peer.js'));

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
// With NDC_SCTP_ORDER set, libdatachannel's own order of what arrived, read from its log: a
// "sctpreset" event tells how many data messages its SCTP layer had taken when a stream reset
// came in. Its JavaScript binding hands messages and "closed" to JavaScript through queues of
// their own and drops the messages still queued once the channel has closed, so what JavaScript
// sees cannot tell whether data arrived before the reset.
const sctpOrder = !!process.env.NDC_SCTP_ORDER;
let sctpData = 0;
ndc.initLogger(sctpOrder ? 'Verbose' : process.env.NDC_LOG || 'Warning', (level, message) => {
  if (sctpOrder) {
    if (message.includes('Process data, size=')) ++sctpData;
    const reset = /SCTP reset event, flags=incoming, streams=\[([\d,]+)\]/.exec(message);
    if (reset) emit({ type: 'sctpreset', streams: reset[1], dataBefore: sctpData });
    if (!process.env.NDC_LOG) return;
  }
  process.stderr.write('ndc ' + level + ' ' + message + '\n');
});

let pc = null;
let tamper = false;
let echo = false;
let greet = false;
const channels = new Map();
const pendingChannels = [];
// The phone's numbering: the id handed out last, and the ids held (open, or closing until 'closed').
let lastId = 0;
let serials = 0;
const held = new Set();

function pattern(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

function textOf(size, seed) {
  return String.fromCharCode(97 + (seed % 26)).repeat(size);
}

function hash(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

function wire(dc, serial) {
  const id = dc.getId();
  channels.set(id, dc);
  held.add(id);
  dc.onOpen(() => {
    emit({ type: 'open', id, serial, label: dc.getLabel() });
    // As a phone app does: the first request goes out the moment the channel opens.
    if (greet) dc.sendMessage('hello');
  });
  // node-datachannel hands each kind of callback to JavaScript through a queue of its own, so
  // "closed" can overtake messages that libdatachannel delivered before it; they are all queued by
  // then, and reach us within a few turns of the event loop.
  dc.onClosed(() => {
    held.delete(id);
    setTimeout(() => emit({ type: 'closed', id, serial }), 50);
  });
  dc.onError((e) => emit({ type: 'error', id, serial, error: String(e) }));
  dc.onBufferedAmountLow(() => emit({ type: 'low', id }));
  dc.onMessage((msg) => {
    const isText = typeof msg === 'string';
    const buf = isText ? Buffer.from(msg, 'utf8') : Buffer.from(msg);
    emit({ type: 'message', id, serial, kind: isText ? 'text' : 'binary', size: buf.length, hash: hash(buf) });
    if (echo) isText ? dc.sendMessage(msg) : dc.sendMessageBinary(buf);
  });
}

function createChannels(ids) {
  for (const id of ids) {
    wire(pc.createDataChannel('ch' + id, { negotiated: true, id }));
    lastId = id;
  }
}

const handlers = {
  init(c) {
    tamper = !!c.tamper;
    echo = !!c.echo;
    greet = !!c.greet;
    pc = new ndc.PeerConnection(c.name || 'ndc', { iceServers: [], maxMessageSize: c.maxMessageSize });
    pc.onLocalDescription((sdp, type) => {
      if (tamper) sdp = sdp.replace(/(a=fingerprint:sha-256 )([0-9A-F]{2})/g, (m, p, h) => p + (h === '00' ? '11' : '00'));
      emit({ type: 'description', sdp, descType: type });
    });
    pc.onLocalCandidate((candidate, mid) => emit({ type: 'candidate', candidate, mid }));
    pc.onStateChange((state) => emit({ type: 'state', state }));
    pc.onDataChannel((dc) => {
      wire(dc);
      emit({ type: 'datachannel', id: dc.getId(), label: dc.getLabel(), protocol: dc.getProtocol() });
    });
    if (c.role === 'offer') createChannels(c.channels || []);
    else pendingChannels.push(...(c.channels || []));
  },
  remote(c) {
    pc.setRemoteDescription(c.sdp, c.descType);
    if (pendingChannels.length) createChannels(pendingChannels.splice(0));
  },
  candidate(c) {
    pc.addRemoteCandidate(c.candidate, c.mid || '0');
  },
  channel(c) {
    wire(pc.createDataChannel(c.label, { protocol: c.protocol || '' }));
  },
  next(c) {
    const id = nextChannelId(lastId, pc.maxDataChannelId(), (i) => held.has(i));
    emit({ type: 'next', id, maxId: pc.maxDataChannelId() });
    if (id === null) return;
    lastId = id;
    wire(pc.createDataChannel(c.label, { negotiated: true, id }), ++serials);
  },
  send(c) {
    const dc = channels.get(c.id);
    let ok;
    if (c.kind === 'text') ok = dc.sendMessage(textOf(c.size, c.seed));
    else ok = dc.sendMessageBinary(pattern(c.size, c.seed));
    emit({ type: 'sent', id: c.id, ok });
  },
  echo(c) {
    echo = !!c.on;
  },
  close(c) {
    channels.get(c.id).close();
  },
  closepc() {
    pc.close();
  },
  exit() {
    if (pc) pc.close();
    ndc.cleanup();
    process.exit(0);
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  try {
    const c = JSON.parse(line);
    handlers[c.cmd](c);
  } catch (e) {
    emit({ type: 'failure', error: String(e && e.stack || e) });
  }
});
rl.on('close', () => process.exit(0));
emit({ type: 'ready' });
