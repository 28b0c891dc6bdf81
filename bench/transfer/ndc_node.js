'use strict';
// The reference for scripts/bench transfer: libdatachannel (node-datachannel) doing the node's job
// for one phone, in a process of its own as the node is. It answers the phone's offer with the
// negotiated "signalling" channel (stream 2), serves one file to a fetch and takes uploads, each on
// a negotiated channel of its own (streams 4, 6, ... in the order it creates them), with the
// node's messages: the accept, the accept-ack, a JSON header, then binary slices of 262144 bytes
// read with fs.readSync into one buffer, sent while the channel buffers less than 4 MiB and
// resumed when it has drained to 1 MiB; an upload is written slice by slice to a staging file,
// flushed with fsync and renamed into place before the phone hears it is done.
//
// Line protocol (JSON per line). stdin: {cmd: "init", file, fileId, collectionId, stagingDir,
// targetDir}, {cmd: "remote", sdp, descType}, {cmd: "candidate", candidate, mid}, {cmd: "exit"}.
// stdout: {type: "description"|"candidate"|"error", ...}.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const readline = require('node:readline');
const ndc = require(require.resolve('node-datachannel', { paths: [path.join(process.env.QM_SOURCE, 'tools')] }));

const SLICE = 262144;
const HIGH_WATER = 4 * 1024 * 1024; // the node's pacing: queue while below, go on at the low mark
const LOW_WATER = 1024 * 1024;

const emit = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const fail = (what, e) => emit({ type: 'error', message: `${what}: ${e && e.message ? e.message : e}` });
ndc.initLogger('Warning', (level, message) => process.stderr.write(`ndc ${level} ${message}\n`));

let cfg = null;
let pc = null;
let signalling = null;
let nextId = 0;
const channels = new Map(); // label -> dc
const offered = new Set(); // file ids answered "accept", waiting for their accept-ack

const guid = () => crypto.randomUUID().toUpperCase();

function sendSignal(msg) {
  if (signalling && signalling.isOpen()) signalling.sendMessage(JSON.stringify({ type: 'signal', msg }));
}

function createChannel(label, onOpen) {
  nextId += 2;
  const dc = pc.createDataChannel(label, { negotiated: true, id: nextId });
  dc.setBufferedAmountLowThreshold(LOW_WATER);
  channels.set(label, dc);
  dc.onOpen(() => {
    if (label !== 'signalling') {
      sendSignal({ session: 'notify', client: 'homeserver', msg: `Data channel opened. size: ${channels.size}, data_channel_id: ${dc.getId()}, channel_id: ${label}` });
    }
    if (onOpen) onOpen(dc);
  });
  dc.onClosed(() => channels.delete(label));
  dc.onError((e) => fail(`channel ${label}`, e));
  return dc;
}

// --- fetch: header, then slices paced on bufferedAmount ---------------------------------------

function sendFile(dc, collectionId, fileId) {
  const fd = fs.openSync(cfg.file, 'r');
  const size = fs.fstatSync(fd).size;
  const chunks = size >= SLICE ? Math.ceil(size / SLICE) : 1;
  const started = Date.now();
  const buf = Buffer.alloc(Math.min(SLICE, size));
  let offset = 0;
  let sent = 0;
  let done = false;
  const header = { id: guid(), fileId, mimetype: '', isStreaming: false, first: true, startByte: 0, seqno: 0,
    filename: path.basename(cfg.file), filesize: size, streamFileSize: 0, collectionId, chunks, type: 'file', last: chunks <= 1 };
  const finish = () => {
    done = true;
    fs.closeSync(fd);
    sendSignal({ req_id: guid(), session: 'file', type: 'complete', collection_id: collectionId, file_id: fileId,
      chunk_count: '1/1', time_taken: (Date.now() - started) * 1000 });
  };
  const pump = () => {
    if (done) return;
    try {
      while (sent < chunks) {
        if (!dc.isOpen()) {
          done = true;
          fs.closeSync(fd);
          return;
        }
        if (dc.bufferedAmount() >= HIGH_WATER) return; // onBufferedAmountLow runs the pump again
        const length = Math.min(SLICE, size - offset);
        let got = 0;
        while (got < length) {
          const n = fs.readSync(fd, buf, got, length - got, offset + got);
          if (n <= 0) throw new Error(`${cfg.file} shrank at ${offset + got}`);
          got += n;
        }
        // node-datachannel copies the message, so the one buffer is reused like the node's.
        dc.sendMessageBinary(got === buf.length ? buf : buf.subarray(0, got));
        offset += got;
        sent += 1;
      }
      // Like the node, "complete" (on another channel) waits until the slices have left this
      // channel's queue; the empty queue runs the pump again.
      if (dc.bufferedAmount() > 0) {
        dc.setBufferedAmountLowThreshold(0);
        if (dc.bufferedAmount() > 0) return;
      }
      dc.setBufferedAmountLowThreshold(LOW_WATER);
      finish();
    } catch (e) {
      fail('send', e);
      done = true;
      dc.close();
    }
  };
  dc.sendMessage(JSON.stringify(header));
  dc.onBufferedAmountLow(pump);
  pump();
}

// --- upload: staged, flushed, renamed into place ----------------------------------------------

function receiveFile(dc, collectionId, fileId) {
  let job = null;
  dc.onMessage((m) => {
    try {
      if (typeof m === 'string') {
        const h = JSON.parse(m);
        if (h.type === 'signal' && h.msg && h.msg.session === 'file' && h.msg.type === 'close') {
          dc.close();
          return;
        }
        if (h.type !== 'file' || !h.first || job) return;
        const staged = path.join(cfg.stagingDir, `${fileId}.part`);
        job = { header: h, size: Number(h.filesize), received: 0, started: Date.now(), staged, fd: fs.openSync(staged, 'w') };
        sendSignal({ session: 'notify', fileId, msg: `File downloading started id: ${h.id}, fs: ${job.size}, fn: ${h.filename}` });
        if (job.size === 0) complete();
        return;
      }
      if (!job || job.fd === null) return;
      for (let at = 0; at < m.length;) at += fs.writeSync(job.fd, m, at, m.length - at);
      job.received += m.length;
      if (job.received > job.size) throw new Error(`more bytes than the header announced (${job.received} > ${job.size})`);
      if (job.received === job.size) complete();
    } catch (e) {
      fail('receive', e);
      dc.close();
    }
  });
  const complete = () => {
    fs.fsyncSync(job.fd);
    fs.closeSync(job.fd);
    job.fd = null;
    fs.renameSync(job.staged, path.join(cfg.targetDir, job.header.filename));
    const ms = Date.now() - job.started;
    sendSignal({ session: 'notify', fileId, data: { type: 'stats', what: 'file', action: 'completed',
      more: `File receive completed id: ${job.header.id}, fs: ${job.size}, fn: ${job.header.filename}, duration: ${ms * 1000}` } });
  };
}

// --- the signalling channel ---------------------------------------------------------------------

function onSignal(msg) {
  if (msg.session !== 'file') return;
  const q = msg.query || {};
  const cid = msg.collection_id;
  const details = typeof msg.response_details === 'object' && msg.response_details ? msg.response_details : {};
  if (msg.type === 'offer' && q.uploading === 'true') {
    const fileId = q.file_id;
    sendSignal({ session: 'file', collection_id: cid, response: 'accept',
      response_details: { file_id: fileId, file_name: q.file_name, uploading: 'true', from_udid: 'reference' } });
    createChannel(fileId, () => sendSignal({ ...msg, req_id: guid(), type: 'answer', response: 'accept-ack',
      response_details: { file_id: fileId, file_name: q.file_name, uploading: 'true', reason: 'Data channel opened. Send the the file.' } }));
    receiveFile(channels.get(fileId), cid, fileId);
  } else if (msg.type === 'offer') {
    const ok = q.file_id === cfg.fileId;
    const size = ok ? fs.statSync(cfg.file).size : 0;
    if (ok) offered.add(q.file_id);
    sendSignal({ session: 'file', type: 'answer', collection_id: cid, fileId: q.file_id, response: ok ? 'accept' : 'reject',
      response_details: ok ? { file_id: q.file_id, file_name: path.basename(cfg.file), file_size: size, file_mime: '', collection_id: cid }
        : { reason: 'File not found' } });
  } else if (msg.type === 'answer' && String(msg.response || '').includes('accept-ack')) {
    const fileId = details.file_id;
    if (!offered.delete(fileId)) return;
    const dc = createChannel(fileId, (ch) => sendFile(ch, cid, fileId));
    dc.onMessage((m) => {
      if (typeof m !== 'string') return;
      const h = JSON.parse(m);
      if (h.type === 'signal' && h.msg && h.msg.session === 'file' && h.msg.type === 'close') dc.close();
    });
  } else if (msg.type === 'close') {
    const dc = channels.get(msg.file_id || 'signalling');
    if (dc) dc.close();
  }
}

const handlers = {
  init(c) {
    cfg = c;
    pc = new ndc.PeerConnection('reference-node', { iceServers: [], disableAutoNegotiation: true });
    pc.onLocalDescription((sdp, type) => emit({ type: 'description', sdp, descType: type }));
    pc.onLocalCandidate((candidate, mid) => emit({ type: 'candidate', candidate, mid }));
  },
  remote(c) {
    pc.setRemoteDescription(c.sdp, c.descType);
    signalling = createChannel('signalling');
    signalling.onMessage((m) => {
      if (typeof m !== 'string') return;
      try {
        const o = JSON.parse(m);
        if (o.type === 'signal' && o.msg && typeof o.msg === 'object') onSignal(o.msg);
      } catch (e) {
        fail('signal', e);
      }
    });
    pc.setLocalDescription();
  },
  candidate(c) {
    pc.addRemoteCandidate(c.candidate, c.mid || '0');
  },
  exit() {
    for (const dc of channels.values()) dc.close();
    if (pc) pc.close();
    ndc.cleanup();
    process.exit(0);
  },
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  try {
    handlers[c.cmd](c);
  } catch (e) {
    fail(c.cmd, e);
  }
});
process.stdin.on('end', () => handlers.exit());
