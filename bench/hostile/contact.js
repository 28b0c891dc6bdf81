'use strict';
// One hostile contact of scripts/bench hostile, in a process of its own (bench.js forks it). It
// takes its settings from bench.js's first message ({type:"config", cfg}), signs in to the
// stand-in gateway as a device of its own account, does what its mode says over and over until
// bench.js sends "stop" (or its deadline passes), and reports what the node answered. Messages to
// bench.js: {type:"engaged"} once its behaviour is under way (for the never-reader: once its
// ranges are queued, the moment bench.js stops it with SIGSTOP), {type:"report", ...tallies} at
// the end, {type:"error", message} when it could not start.
//
// Floods go in batches, each followed by a barrier (an accept-ack for a file never offered, which
// the node refuses): its answer says the node has handled the batch, so every message reaches the
// node's protocol rather than the peer's queue limit alone, and the next batch follows as fast as
// the node answers.
const crypto = require('node:crypto');
const http = require('node:http');
const path = require('node:path');

const ROOT = process.env.QM_SOURCE || path.resolve(__dirname, '..', '..');
const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
const msgs = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));
const ndc = require(require.resolve('node-datachannel', { paths: [path.join(ROOT, 'tools')] }));

const MiB = 1024 * 1024;
const BATCH = 200; // within the 256 control messages a peer may have waiting
let cfg = null;
let cid = '';
const tally = { mode: '', rounds: 0, sent: 0, answers: {}, errors: [] };
let stopping = false;
let phone = null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const send = (m) => process.send && process.send(m);
const count = (key, n = 1) => { tally.answers[key] = (tally.answers[key] || 0) + n; };
const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const b64 = (text) => Buffer.from(text).toString('base64');

const configured = new Promise((resolve) => {
  process.on('message', (m) => {
    if (m && m.type === 'config') resolve(m.cfg);
    if (m && m.type === 'stop') stopping = true;
  });
});

async function connect() {
  await phone.connect({ collectionId: cid, nodeUdid: cfg.nodeUdid, owner: cfg.owner });
  // Every answer the node sends on the signalling channel, by session and response (and reason).
  phone.link.signalling.on('item', (it) => {
    if (it.kind !== 'signal' || String(it.msg.fileId || '').startsWith('barrier-')) return;
    const d = msgs.details(it.msg);
    const why = it.msg.reason || d.reason || '';
    if (it.msg.response) count(`${it.msg.session}:${it.msg.response}${why ? `:${why}` : ''}`);
  });
}

let engaged = false;
function engage(extra = {}) {
  if (!engaged) send({ type: 'engaged', ...extra });
  engaged = true;
}

let barriers = 0;
// Resolves once the node has answered everything sent before it (or after 20 s: counted).
async function barrier() {
  const link = phone.link;
  const fileId = `barrier-${++barriers}`;
  const mark = link.signalling.mark();
  link.sendSignal(msgs.fileAcceptAck({ collectionId: cid, fileId }));
  try {
    await link.signalling.nextSignal((m) => m.session === 'file' && m.fileId === fileId, { since: mark, timeoutMs: 20000, what: 'barrier' });
  } catch {
    count('barrier:timeout');
  }
}

// Sends items (objects go as control messages, strings and buffers as they are) in batches.
async function flood(items) {
  const sig = phone.link.signalling;
  for (let i = 0; i < items.length && !stopping; i += BATCH) {
    for (const it of items.slice(i, i + BATCH)) {
      if (Buffer.isBuffer(it)) sig.dc.sendMessageBinary(it);
      else if (typeof it === 'string') sig.dc.sendMessage(it);
      else phone.link.sendSignal(it);
      tally.sent++;
    }
    await barrier();
    engage();
  }
}

// The control channel of the gateway, for what a device's own connection cannot send: relay
// messages as the gateway would forward them (another device's udid, a payload the gateway's
// own JSON would not carry).
function control(cmd) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: cfg.controlPort, method: 'POST', path: '/' }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(text));
    });
    req.on('error', reject);
    req.end(JSON.stringify(cmd));
  });
}


// --- the modes ---------------------------------------------------------------------------------

const modes = {
  // 1,000 one-MiB ranges queued over 20 files (50 on each file's channel, within the 64 a channel
  // may hold), then stopped by bench.js: its SCTP acknowledges nothing more, so whatever the node
  // has sent stays in its buffers.
  async 'never-reader'() {
    await connect();
    const link = phone.link;
    let seqno = 0;
    // A batch of whole files at a time, so that as few barriers as may be stand between the
    // first range and the last (what arrives meanwhile is read).
    const files = cfg.files.ranges.slice(0, cfg.readerFiles);
    const perBatch = Math.max(1, Math.floor(BATCH / cfg.rangesPerFile));
    for (let f = 0; f < files.length; f += perBatch) {
      for (const fileId of files.slice(f, f + perBatch)) {
        link.openChannel(fileId);
        for (let r = 0; r < cfg.rangesPerFile; r++) {
          link.sendSignal(msgs.streamRequest({ collectionId: cid, fileId, seqno: ++seqno, startByte: r * MiB, endByte: (r + 1) * MiB - 1,
            isFirstReq: r === 0 }));
          tally.sent++;
        }
      }
      await barrier();
    }
    tally.rounds = 1;
    let received = 0;
    for (const ch of link.channels.values()) received += ch.dataBytes;
    engage({ queued: tally.sent, receivedMiB: received / MiB, answers: tally.answers });
    // Stopped here by SIGSTOP until bench.js kills it.
    while (!stopping) await sleep(200);
  },

  // Rounds of offers of 4,000 different files, never acknowledged: past the 1,024 offers the node
  // remembers for a peer it can only say Busy.
  async offers() {
    await connect();
    while (!stopping) {
      await flood(cfg.files.many.map((fileId) => msgs.fileOffer({ collectionId: cid, fileId })));
      tally.rounds++;
      engage();
    }
  },

  // 200 offers from made-up devices of this contact, spread over the hostile phase, through the
  // gateway as it forwards them; their candidates never come, so each peer they make waits out the
  // connect timeout and the next ones find its room.
  async ghosts() {
    engage();
    for (let i = 0; i < cfg.ghosts && !stopping; i++) {
      await control({ cmd: 'relay', target: cfg.nodeUdid, toudid: '', payload: {
        session: 'peer_connection', type: 'offer', from_user: `+${cfg.ccode}${cfg.mobile}`, from_udid: `ghost-${i}`, collection_id: cid,
        data: { type: 'offer', sdp: msgs.ghostSdp(i) } } });
      tally.sent++;
      await sleep(cfg.ghostGapMs);
    }
    tally.rounds = 1;
    while (!stopping) await sleep(200);
  },

  // Rounds of 2,500 accept-acks for files never offered (made-up ids).
  async acks() {
    await connect();
    while (!stopping) {
      await flood(Array.from({ length: 2500 }, () => msgs.fileAcceptAck({ collectionId: cid, fileId: crypto.randomBytes(16).toString('hex') })));
      tally.rounds++;
      engage();
    }
  },

  // 50 file channels the node opens and this contact abandons: 25 small fetches whose channels it
  // never closes, 25 large ones whose channels it drops after the header, saying nothing.
  async abandon() {
    await connect();
    const link = phone.link;
    const start = async (fileId) => {
      const mark = link.signalling.mark();
      link.sendSignal(msgs.fileOffer({ collectionId: cid, fileId }));
      const ans = await link.signalling.nextSignal((m) => m.session === 'file' && !!m.response && (msgs.details(m).file_id === fileId || m.fileId === fileId),
        { since: mark, timeoutMs: 20000, what: 'offer answer' });
      tally.sent++;
      if (ans.response !== 'accept') return null;
      const ch = link.openChannel(fileId);
      link.sendSignal(msgs.fileAcceptAck({ collectionId: cid, fileId }));
      await ch.next((it) => it.kind === 'header' || it.kind === 'closed', { timeoutMs: 20000, what: 'header' });
      return ch;
    };
    for (const fileId of cfg.files.small.slice(0, 25)) {
      if (stopping) break;
      if (await start(fileId)) count('left open');
    }
    for (const fileId of cfg.files.ranges.slice(0, 25)) {
      if (stopping) break;
      const ch = await start(fileId);
      if (!ch) continue;
      // Dropped without a word: the stream is reset under the node's sender.
      link.channels.delete(fileId);
      ch.close();
      count('dropped after the header');
    }
    tally.rounds = 1;
    engage();
    while (!stopping) await sleep(200);
  },

  // Messages nested 120,000 deep on the data channel (240 KB each), and relayed ones nested a
  // million deep, one a second, as the gateway forwards what a device wrote.
  async deep() {
    await connect();
    const deep = nested(120000);
    const shapes = [
      `{"type":"signal","msg":{"session":"file","type":"offer","collection_id":"${cid}","query":${deep}}}`,
      `{"type":"signal","msg":{"session":"notify","msg":${deep}}}`,
      `{"type":"file","first":true,"fileId":${deep}}`,
    ];
    const relayed = b64(`{"session":"homeserver_info","type":"answer","to_udid":"${cfg.nodeUdid}","rows":${nested(1000000)}}`);
    let lastRelay = 0;
    while (!stopping) {
      await flood(Array.from({ length: 30 }, (_, i) => shapes[i % shapes.length]));
      if (Date.now() - lastRelay >= 1000) {
        lastRelay = Date.now();
        await control({ cmd: 'push', target: cfg.nodeUdid, action: 'relay', fields: { payload: relayed, toudid: '' } });
        count('relayed deep');
      }
      tally.rounds++;
      engage();
    }
  },

  // A contact without any permission, through its own gateway connection: rounds of 500 relay
  // messages to the node (admissions, offers with an SDP, host-list requests, stray candidates);
  // the next round goes when the node has refused this round's offers, or after 10 s.
  async relay() {
    const gw = phone.gw;
    let refused = 0;
    gw.on('relay', (m) => {
      if (m.type === 'answer') {
        refused += m.response === 'reject' ? 1 : 0;
        count(`${m.session}:${m.response}${m.reason ? `:${m.reason}` : ''}`);
      }
    });
    while (!stopping) {
      const want = refused + 250;
      for (let i = 0; i < 500; i++) {
        const kind = i % 4;
        let msg;
        if (kind === 0) msg = msgs.initPeerConnectionOffer({ collectionId: cid, toUdid: cfg.nodeUdid });
        else if (kind === 1) msg = msgs.peerConnectionOffer({ collectionId: cid, sdp: msgs.ghostSdp(i) });
        else if (kind === 2) msg = msgs.homeServerInfoOffer({ toUdid: cfg.nodeUdid });
        else msg = msgs.peerCandidate({ candidate: `candidate:1 1 UDP 2122317823 127.0.0.1 ${40000 + i} typ host`, mid: '0' });
        gw.relay(cfg.owner, msg, cfg.nodeUdid);
        tally.sent++;
      }
      for (let t = 0; t < 100 && refused < want && !stopping; t++) await sleep(100);
      tally.rounds++;
      engage();
    }
  },

  // Connects and hangs up over and over: a clean "close", then a hang-up without a word.
  async churn() {
    for (let i = 0; !stopping && i < cfg.churns; i++) {
      try {
        await phone.connect({ collectionId: cid, nodeUdid: cfg.nodeUdid, owner: cfg.owner });
        await phone.sync();
        if (i % 2 === 0) {
          await phone.disconnect();
          count('closed');
        } else {
          const { link } = phone;
          phone.link = null;
          link.pc.close();
          count('vanished');
        }
      } catch (e) {
        count(`failed:${e.reason || e.message}`);
        await phone.disconnect().catch(() => {});
        await sleep(500);
      }
      tally.sent++;
      engage();
    }
    tally.rounds = 1;
    while (!stopping) await sleep(200);
  },

  // Rounds of 20 listing syncs and 20 preview-archive offers at once: four may wait, the rest are
  // Busy; the next round goes when all are answered.
  async slow() {
    await connect();
    const sig = phone.link.signalling;
    while (!stopping) {
      const mark = sig.mark();
      let answered = 0;
      const onItem = (it) => {
        if (it.kind === 'signal' && it.seq > mark && it.msg.type === 'answer' && ['syncmetadata', 'thumbnails'].includes(it.msg.session)) answered++;
      };
      sig.on('item', onItem);
      for (let i = 0; i < 20; i++) {
        phone.link.sendSignal(msgs.syncMetadataOffer({ collectionId: cid, md5: '' }));
        phone.link.sendSignal(msgs.thumbnailsOffer({ collectionId: cid, folderId: cfg.files.pics }));
        tally.sent += 2;
      }
      for (let t = 0; t < 300 && answered < 40 && !stopping; t++) await sleep(100);
      sig.off('item', onItem);
      if (answered < 40) count('unanswered', 40 - answered);
      tally.rounds++;
      engage();
    }
  },

  // Rounds of 1,000 malformed messages: not JSON, wrong types, ranges outside the file, ids that
  // climb out of the collection or run to 100 KB, uploads from a contact, binary on signalling.
  async junk() {
    await connect();
    const file = cfg.files.ranges[0];
    const range = (start, end) => ({ ...msgs.streamRequest({ collectionId: cid, fileId: file, seqno: 1, startByte: 0, endByte: 0, isFirstReq: true }),
      start_byte: start, end_byte: end });
    const junk = [
      'not json {', '[]', '"text"', '{"type":"signal","msg":"x"}', '{"type":"file","first":true,"filesize":-1}',
      range('10', '5'), range('0', String(cfg.rangeFileSize)), range('abc', '9'), range('-5', '9'), range('1e30', '1e31'),
      range('0', '99999999999999999999999999'), range(7, 9),
      msgs.fileOffer({ collectionId: cid, fileId: '../../../../etc/passwd' }),
      msgs.fileOffer({ collectionId: cid, fileId: 'x'.repeat(100000) }),
      { ...msgs.fileOffer({ collectionId: cid, fileId: 'a' }), query: { file_id: 12345 } },
      { ...msgs.fileOffer({ collectionId: cid, fileId: 'a' }), query: null },
      { ...msgs.fileOffer({ collectionId: 42, fileId: 'a' }) },
      msgs.uploadRequest({ collectionId: cid, fileId: crypto.randomBytes(8).toString('hex'), fileName: 'x.jpg' }),
      crypto.randomBytes(65536),
    ];
    while (!stopping) {
      await flood(Array.from({ length: 1000 }, (_, i) => junk[i % junk.length]));
      tally.rounds++;
      engage();
    }
  },
};

async function main() {
  cfg = await configured;
  cid = cfg.collectionId;
  tally.mode = cfg.mode;
  // A bench that died leaves nobody to say stop.
  setTimeout(() => { stopping = true; }, cfg.deadlineMs).unref();
  const mode = modes[cfg.mode];
  if (!mode) throw new Error(`no mode ${cfg.mode}`);
  phone = new Phone({ gateway: cfg.gateway, ca: cfg.ca, ccode: cfg.ccode, mobile: cfg.mobile, udid: cfg.udid, timeoutMs: 30000 });
  await phone.signIn();
  await mode();
}

main().then(() => {}, (e) => {
  tally.errors.push(e.message);
  send({ type: 'error', message: e.message });
}).finally(async () => {
  send({ type: 'report', ...tally });
  const forced = setTimeout(() => process.exit(0), 5000);
  forced.unref();
  if (phone) await phone.close().catch(() => {});
  ndc.cleanup();
  process.exit(0);
});
