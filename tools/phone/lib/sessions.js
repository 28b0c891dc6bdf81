'use strict';
// The phone's sessions with a node over an open PeerLink: fetch (and "nochange"), upload, media
// stream ranges, thumbnails and metadata sync. Each returns a result object; what arrives is
// checked (sizes, slice counts, SHA-256 against a source file, byte ranges, PNG thumbnails).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const msgs = require('./messages');
const { readZip } = require('./zip');
const { pngSize } = require('./png');
const { PeerError } = require('./peer');

const THUMB_EDGE = 96;

class Mismatch extends Error {}

function sha256File(file) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(1 << 20);
    let n;
    while ((n = fs.readSync(fd, buf, 0, buf.length, null)) > 0) h.update(buf.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return h.digest('hex');
}

// SHA-256 of bytes start..end (inclusive) of a file, read in 1 MiB blocks; a file shorter than
// the range hashes what it has.
function sha256Range(file, start, end) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(Math.min(1 << 20, end - start + 1));
    for (let pos = start; pos <= end;) {
      const n = fs.readSync(fd, buf, 0, Math.min(buf.length, end - pos + 1), pos);
      if (n <= 0) break;
      h.update(buf.subarray(0, n));
      pos += n;
    }
  } finally {
    fs.closeSync(fd);
  }
  return h.digest('hex');
}

// Waits for a file header, then binary slices until the header's byte count has arrived. Every
// slice but the last must be a whole slice. keep holds the bytes for the caller; onData(bytes)
// sees each slice as it comes, so a caller that only needs to pass the bytes on keeps none.
async function receiveTransfer(ch, { since = 0, timeoutMs = 30000, keep = false, onData, onProgress, what = 'file' } = {}) {
  const first = await ch.next((it) => it.kind === 'header' || it.kind === 'closed', { since, timeoutMs, what: `${what} header` });
  if (first.kind === 'closed') throw new PeerError(`channel ${ch.label} closed before the ${what} header`);
  const header = first.header;
  const start = Number(header.startByte || 0);
  const expected = Number(header.filesize) - start;
  if (!Number.isFinite(expected) || expected < 0) throw new Mismatch(`header sizes make no sense: ${JSON.stringify(header)}`);
  const hash = crypto.createHash('sha256');
  const parts = [];
  let received = 0;
  let slices = 0;
  let lastLength = 0;
  while (received < expected || (expected === 0 && slices === 0)) {
    // Every slice must come within timeoutMs of the previous one.
    const it = await ch.next((x) => x.kind === 'data' || x.kind === 'closed' || x.kind === 'header', { since: first.seq, timeoutMs, what: `${what} data` });
    if (it.kind === 'closed') throw new Mismatch(`channel closed after ${received} of ${expected} bytes`);
    if (it.kind === 'header') throw new Mismatch(`a second header arrived after ${received} of ${expected} bytes`);
    if (slices > 0 && lastLength !== msgs.SLICE_SIZE) throw new Mismatch(`slice ${slices} has ${lastLength} bytes`);
    slices++;
    lastLength = it.bytes.length;
    received += it.bytes.length;
    if (received > expected) throw new Mismatch(`received ${received} bytes, header announced ${expected}`);
    hash.update(it.bytes);
    if (keep) parts.push(it.bytes);
    if (onData) onData(it.bytes);
    if (onProgress) onProgress(received, expected);
    if (expected === 0) break;
  }
  if (Number(header.chunks) !== slices) throw new Mismatch(`header announced ${header.chunks} slices, ${slices} arrived`);
  return { header, bytes: received, slices, sha256: hash.digest('hex'), data: keep ? Buffer.concat(parts) : null };
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The node's "complete" for a file, with the binary bytes that dataCh had delivered when it came
// (counted from now). The node sends it once the last slice has left the file's channel, so on a
// link that loses nothing it follows the data. SCTP delivers each channel on its own, though: a
// lost packet of a last slice, sent again, reaches us after a "complete" sent later on another
// channel, so an app takes the slices the header announced, whenever they come, and so do we; how
// early "complete" came is reported. node-datachannel hands each channel's messages to JavaScript
// through a queue of its own, and Node.js runs those queues in a fixed order rather than in the
// order the messages arrived: a slice that arrived just before "complete" may still wait in its
// channel's queue. Each such queue has been run by the second turn of the event loop, so the bytes
// are counted then.
function completion(sig, dataCh, fileId, { since, timeoutMs, signal }) {
  const start = dataCh.dataBytes;
  const done = sig.nextSignal((m) => m.session === 'file' && m.type === 'complete' && m.file_id === fileId,
    { since, timeoutMs, what: 'completion', signal }).then(async (msg) => {
    if (!msg) return null;
    await nextTurn();
    await nextTurn();
    return { msg, bytes: dataCh.dataBytes - start };
  });
  done.catch(() => {});
  return done;
}

// How many of `expected` bytes were still to come when "complete" arrived.
const earlyBy = (done, expected) => Math.max(0, expected - done.bytes);

// Races work against a refusal on the signalling channel; resolves { refused } or { value }.
async function unlessRefused(link, since, isRefusal, work) {
  const ac = new AbortController();
  const refusal = link.signalling.nextSignal(isRefusal, { since, timeoutMs: 24 * 3600 * 1000, signal: ac.signal });
  try {
    const r = await Promise.race([work.then((value) => ({ value })), refusal.then((m) => ({ refused: m }))]);
    return r;
  } finally {
    ac.abort();
    work.catch(() => {});
  }
}

function answerOf(m) {
  const d = msgs.details(m);
  return { response: m.response || '', reason: d.reason || '', details: d };
}

// Is an answer of the "file" session about this file? An answer that names no file may be about
// any (a refusal carries only its reason); one that names another belongs to another transfer.
function aboutFile(m, fileId) {
  const named = msgs.details(m).file_id || m.fileId || m.file_id;
  return !named || named === fileId;
}

// --- fetch -------------------------------------------------------------------------------------

// o.ackOnly sends the accept-ack without an offer first (the node must refuse it); the size is then
// the header's.
async function fetchFile(link, o) {
  const { collectionId, gid, fileId, timeoutMs = 30000 } = o;
  const sig = link.signalling;
  let size = null;
  if (!o.ackOnly) {
    const mark = sig.mark();
    link.sendSignal(msgs.fileOffer({ collectionId, gid, fileId, fileName: o.fileName, md5: o.md5, download: o.download, isStreaming: o.isStreaming }));
    const ans = await sig.nextSignal((m) => m.session === 'file' && !!m.response && !String(m.response).includes('accept-ack') && aboutFile(m, fileId),
      { since: mark, timeoutMs, what: 'file answer' });
    const a = answerOf(ans);
    if (a.response !== 'accept') return { op: 'fetch', fileId, ...a };
    size = Number(a.details.file_size);
    if (o.download && a.details.download !== 'accept') throw new Mismatch(`download flag not acknowledged: ${JSON.stringify(a.details)}`);
  }

  let ch = link.channels.get(fileId);
  const created = !ch;
  if (!ch) ch = o.viaSignalling ? link.reserveChannel(fileId) : link.openChannel(fileId);
  const dataCh = ch.dc ? ch : sig;
  const markData = dataCh.mark();
  const markSig = sig.mark();
  // Given up on a refusal: a waiter left behind would take the completion of a later fetch of the file.
  const giveUp = new AbortController();
  const complete = completion(sig, dataCh, fileId, { since: markSig, timeoutMs: timeoutMs + (size || 0) / 50000, signal: giveUp.signal });
  link.sendSignal(msgs.fileAcceptAck({ collectionId, gid, fileId, useSignallingChannel: o.viaSignalling }));
  const r = await unlessRefused(link, markSig, (m) => m.session === 'file' && m.response === 'reject',
    receiveTransfer(dataCh, { since: markData, timeoutMs, keep: !!o.keepData, onProgress: o.onProgress }));
  if (r.refused) {
    giveUp.abort();
    if (created) link.dropChannel(fileId);
    return { op: 'fetch', fileId, ...answerOf(r.refused), stage: 'accept-ack' };
  }
  const t = r.value;
  const completeEarlyBy = earlyBy(await complete, t.bytes);
  const problems = [];
  if (size !== null && t.bytes !== size) problems.push(`received ${t.bytes} bytes, answer said ${size}`);
  if (size !== null && Number(t.header.filesize) !== size) problems.push(`header filesize ${t.header.filesize}, answer said ${size}`);
  if (t.header.fileId !== fileId) problems.push(`header fileId ${t.header.fileId}`);
  if (o.source) {
    const want = sha256File(o.source);
    if (want !== t.sha256) problems.push(`sha256 ${t.sha256} differs from the source's ${want}`);
  }
  if (o.out && t.data) fs.writeFileSync(o.out, t.data);
  if (ch.dc) await link.closeFileChannel(fileId, collectionId);
  if (problems.length) throw new Mismatch(problems.join('; '));
  return { op: 'fetch', fileId, response: 'accept', bytes: t.bytes, slices: t.slices, sha256: t.sha256, name: t.header.filename, data: t.data, completeEarlyBy };
}

// --- upload ------------------------------------------------------------------------------------

// Test options: o.oversend adds that many bytes to the last slice beyond what the header announces;
// o.stopAfter closes the file's data channel once that many bytes are sent; o.stallAfter calls
// o.onStall once that many bytes are sent and then sends nothing more, ever (a phone about to
// vanish). An upload the node does not confirm ends with "reject" and the node's reason, "closed"
// when the node closed the file's channel, "stopped" after stopAfter, or "noanswer".
async function uploadFile(link, o) {
  const { collectionId, gid, file, timeoutMs = 30000 } = o;
  const size = fs.statSync(file).size;
  const name = o.name || path.basename(file);
  const fileId = o.fileId || crypto.randomBytes(16).toString('hex');
  const sig = link.signalling;
  // The node opens the upload's channel as soon as it accepts; ours must be there first.
  const ch = link.channels.get(fileId) || link.openChannel(fileId);
  const mark = sig.mark();
  link.sendSignal(msgs.uploadRequest({ collectionId, gid, fileId, fileName: name }));
  const ans = await sig.nextSignal((m) => m.session === 'file' && (m.response === 'accept' || m.response === 'reject') && aboutFile(m, fileId),
    { since: mark, timeoutMs, what: 'upload answer' });
  const a = answerOf(ans);
  if (a.response !== 'accept') {
    link.dropChannel(fileId);
    return { op: 'upload', fileId, ...a };
  }
  if (a.details.file_id !== fileId || a.details.uploading !== 'true') throw new Mismatch(`upload answer details ${JSON.stringify(a.details)}`);
  const ack = await sig.nextSignal((m) => String(m.response || '').includes('accept-ack') && msgs.details(m).file_id === fileId,
    { since: mark, timeoutMs, what: 'upload accept-ack' });
  await ch.opened;
  const stats = sig.nextSignal((m) => m.session === 'notify' && m.fileId === fileId && m.data && m.data.type === 'stats',
    { since: mark, timeoutMs: timeoutMs + size / 50000, what: 'upload completion notice' });
  stats.catch(() => {});
  const header = msgs.fileHeader({ fileId, fileName: name, mimeType: o.mime || '', size, collectionId });
  ch.sendJson(header);
  const { sliceSize, chunks } = msgs.slicePlan(size);
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  let sent = 0;
  try {
    for (let i = 0; i < chunks; i++) {
      const buf = Buffer.alloc(Math.min(sliceSize, size - sent));
      const n = fs.readSync(fd, buf, 0, buf.length, sent);
      if (n !== buf.length) throw new Mismatch(`${file} changed while it was sent`);
      hash.update(buf);
      const extra = i === chunks - 1 && o.oversend ? crypto.randomBytes(o.oversend) : null;
      await ch.sendBinary(extra ? Buffer.concat([buf, extra]) : buf);
      sent += n;
      if (o.onProgress) o.onProgress(sent, size);
      if (sent < size && o.stallAfter !== undefined && sent >= o.stallAfter) {
        if (o.onStall) o.onStall(sent);
        await new Promise(() => {});
      }
      if (sent < size && o.stopAfter !== undefined && sent >= o.stopAfter) {
        link.channels.delete(fileId);
        ch.close();
        await Promise.race([ch.closed, new Promise((r) => setTimeout(r, 5000).unref())]);
        return { op: 'upload', fileId, response: 'stopped', bytes: sent };
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  let outcome;
  try {
    outcome = await unlessRefused(link, mark, (m) => m.session === 'file' && m.response === 'reject' && aboutFile(m, fileId),
      Promise.race([stats, ch.closed.then(() => null)]));
  } catch (e) {
    if (e.reason !== 'timeout') throw e;
    outcome = { timeout: true };
  }
  if (!outcome.value) {
    await link.closeFileChannel(fileId, collectionId);
    const end = outcome.refused ? answerOf(outcome.refused) : { response: outcome.timeout ? 'noanswer' : 'closed', reason: '' };
    return { op: 'upload', fileId, ...end, bytes: sent };
  }
  const text = String(outcome.value.data.more || '');
  await link.closeFileChannel(fileId, collectionId);
  if (!text.includes(`fs: ${size},`)) throw new Mismatch(`node reported "${text}" for ${size} bytes`);
  return { op: 'upload', fileId, response: 'accept', bytes: size, sha256: hash.digest('hex'), name, ackReason: msgs.details(ack).reason || '' };
}

// --- media stream ------------------------------------------------------------------------------

// One range (start..end inclusive) of a media file on the file's stream channel. The first request
// opens the channel; later ones reuse it. o: fileId, start, end, seqno; isFirstReq (default: this
// request opens the channel); source (the bytes are compared by SHA-256 with the same range of it);
// fileSize (the whole file's size the headers must announce); onData(bytes, offset); onProgress.
async function streamRange(link, o) {
  const { collectionId, gid, fileId, start, end, timeoutMs = 30000 } = o;
  if (!(Number.isInteger(start) && Number.isInteger(end) && start >= 0 && end >= start)) throw new Error(`bad range ${start}-${end}`);
  const seqno = o.seqno || 1;
  const sig = link.signalling;
  let ch = link.channels.get(fileId);
  const created = !ch;
  if (!ch) ch = link.openChannel(fileId);
  const markSig = sig.mark();
  const markData = ch.mark();
  link.sendSignal(msgs.streamRequest({ collectionId, gid, fileId, seqno, startByte: start, endByte: end, isFirstReq: o.isFirstReq ?? created }));
  let offset = start;
  const onData = o.onData && ((bytes) => {
    o.onData(bytes, offset);
    offset += bytes.length;
  });
  const r = await unlessRefused(link, markSig, (m) => (m.session === 'mediastream' || m.session === 'file') && m.response === 'reject',
    receiveTransfer(ch, { since: markData, timeoutMs, onData, onProgress: o.onProgress, what: 'range' }));
  if (r.refused) {
    if (created) link.dropChannel(fileId);
    return { op: 'stream', fileId, ...answerOf(r.refused) };
  }
  const t = r.value;
  checkRange(t, { start, end, seqno }, o);
  return { op: 'stream', fileId, response: 'accept', start, end, bytes: t.bytes, sha256: t.sha256 };
}

// Throws a Mismatch unless the received transfer t is the range asked (start..end, seqno): its
// header, its byte count and, given o.source, its bytes; o.fileSize (default: the source's size)
// is the whole file's size the header must announce.
function checkRange(t, { start, end, seqno }, o) {
  const problems = [];
  const h = t.header;
  if (h.isStreaming !== true) problems.push('header does not say isStreaming');
  if (Number(h.startByte) !== start) problems.push(`header startByte ${h.startByte}, asked ${start}`);
  if (Number(h.filesize) !== end + 1) problems.push(`header filesize ${h.filesize}, expected ${end + 1}`);
  if (Number(h.seqno) !== seqno) problems.push(`header seqno ${h.seqno}, asked ${seqno}`);
  if (t.bytes !== end - start + 1) problems.push(`received ${t.bytes} bytes for ${end - start + 1}`);
  const whole = o.fileSize ?? (o.source ? fs.statSync(o.source).size : undefined);
  if (whole !== undefined && Number(h.streamFileSize) !== whole) problems.push(`header streamFileSize ${h.streamFileSize}, expected ${whole}`);
  if (o.source && sha256Range(o.source, start, end) !== t.sha256) problems.push(`bytes ${start}-${end} differ from the source`);
  if (problems.length) throw new Mismatch(problems.join('; '));
}

// Several ranges of one media file asked for back to back, without waiting for any, the way a
// player reads ahead. o.ranges: [{ start, end, seqno }]; the first request opens the file's stream
// channel when it has none. Each range must come whole, header then slices, one after another;
// each header is matched to its request by seqno and checked like a single range. Resolves with
// the ranges in the order they arrived ({ start, end, seqno, bytes, sha256 }), for the caller to
// compare with the order asked; a refusal ends it with the node's reason and the count that came.
async function streamRanges(link, o) {
  const { collectionId, gid, fileId, ranges, timeoutMs = 30000 } = o;
  for (const { start, end } of ranges) {
    if (!(Number.isInteger(start) && Number.isInteger(end) && start >= 0 && end >= start)) throw new Error(`bad range ${start}-${end}`);
  }
  const sig = link.signalling;
  let ch = link.channels.get(fileId);
  const created = !ch;
  if (!ch) ch = link.openChannel(fileId);
  const markSig = sig.mark();
  const markData = ch.mark();
  ranges.forEach(({ start, end, seqno }, i) => link.sendSignal(msgs.streamRequest({ collectionId, gid, fileId, seqno, startByte: start,
    endByte: end, isFirstReq: created && i === 0 })));
  const arrived = [];
  const receiveAll = (async () => {
    for (let i = 0; i < ranges.length; i++) arrived.push(await receiveTransfer(ch, { since: markData, timeoutMs, what: 'range' }));
  })();
  const r = await unlessRefused(link, markSig, (m) => (m.session === 'mediastream' || m.session === 'file') && m.response === 'reject',
    receiveAll);
  if (r.refused) {
    if (created) link.dropChannel(fileId);
    return { op: 'streams', fileId, ...answerOf(r.refused), arrived: arrived.length };
  }
  const waiting = new Map(ranges.map((x) => [x.seqno, x]));
  const order = arrived.map((t) => {
    const asked = waiting.get(Number(t.header.seqno));
    if (!asked) throw new Mismatch(`a range came with seqno ${t.header.seqno}, which no request that is still waiting has`);
    waiting.delete(asked.seqno);
    checkRange(t, asked, o);
    return { ...asked, bytes: t.bytes, sha256: t.sha256 };
  });
  return { op: 'streams', fileId, response: 'accept', ranges: order };
}

// Sends "mediastream" "close"; the node closes the file's stream channel. Resolves true once the
// channel has closed, false when it is still open after 5 s (or there was none).
async function streamClose(link, { collectionId, gid, fileId }) {
  link.sendSignal(msgs.streamClose({ collectionId, gid, fileId }));
  const ch = link.channels.get(fileId);
  link.channels.delete(fileId);
  if (!ch) return false;
  return Promise.race([ch.closed.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000).unref())]);
}

const DEFAULT_RANGE_SIZE = 1 << 20;

// The ranges that play a file of `size` bytes: rangeSize bytes each, the last one ending at the
// file's last byte (size - 1); in file order, or shuffled (each range exactly once). An empty file
// has no ranges. random() as Math.random, for tests.
function rangePlan(size, rangeSize = DEFAULT_RANGE_SIZE, order = 'sequential', random = Math.random) {
  if (!Number.isSafeInteger(size) || size < 0) throw new Error(`bad file size ${size}`);
  if (!Number.isSafeInteger(rangeSize) || rangeSize <= 0) throw new Error(`bad range size ${rangeSize}`);
  if (order !== 'sequential' && order !== 'random') throw new Error(`bad order ${order}`);
  const ranges = [];
  for (let start = 0; start < size; start += rangeSize) ranges.push({ start, end: Math.min(start + rangeSize, size) - 1 });
  if (order === 'random') {
    for (let i = ranges.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [ranges[i], ranges[j]] = [ranges[j], ranges[i]];
    }
  }
  return ranges;
}

// Plays a whole media file the way a player does: range requests on one stream channel (the first
// says is_first_req "1", later ones "0"; o.nextSeqno() numbers them), each range checked against
// o.source when given, then "mediastream" "close". o: fileId, size (from the synced metadata),
// rangeSize, order, source, nextSeqno, onProgress, random.
//
// Memory stays at about one range (the channel's queue) whatever the file's size: no range is
// kept. In file order the whole file's SHA-256 is hashed as the bytes come. In random order the
// bytes come out of order and SHA-256 cannot be continued from digests of the parts, and holding
// early ranges back until the gap before them fills could mean holding most of the file: each
// range is written at its offset into a temporary file, which is hashed at the end and removed.
async function playFile(link, o) {
  const { collectionId, gid, fileId, size, timeoutMs = 30000 } = o;
  const order = o.order || 'sequential';
  const ranges = rangePlan(size, o.rangeSize || DEFAULT_RANGE_SIZE, order, o.random);
  let seq = 0;
  const nextSeqno = o.nextSeqno || (() => ++seq);
  if (!ranges.length) throw new PeerError(`nothing to play: ${o.name || fileId} is empty (0 bytes)`);
  let tmpDir = null;
  let fd = null;
  const whole = crypto.createHash('sha256');
  let onData;
  if (order === 'random') {
    tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-phone-play-'));
    fd = fs.openSync(path.join(tmpDir, 'assembled'), 'w+');
    onData = (bytes, offset) => fs.writeSync(fd, bytes, 0, bytes.length, offset);
  } else {
    onData = (bytes) => whole.update(bytes);
  }
  const t0 = process.hrtime.bigint();
  let bytes = 0;
  let played = 0;
  let closing = null;
  try {
    for (const [i, { start, end }] of ranges.entries()) {
      const before = bytes;
      const r = await streamRange(link, { collectionId, gid, fileId, start, end, timeoutMs, seqno: nextSeqno(), isFirstReq: i === 0,
        source: o.source, fileSize: size, onData, onProgress: o.onProgress && ((done) => o.onProgress(before + done, size)) });
      if (r.response !== 'accept') {
        return { op: 'play', fileId, response: r.response, reason: r.reason, ranges: played, bytes, range: `${start}-${end}` };
      }
      bytes += r.bytes;
      played += 1;
    }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    closing = streamClose(link, { collectionId, gid, fileId });
    const closed = await closing;
    let sha256;
    if (fd !== null) {
      fs.closeSync(fd);
      fd = null;
      sha256 = sha256File(path.join(tmpDir, 'assembled'));
    } else {
      sha256 = whole.digest('hex');
    }
    if (o.source) {
      const want = sha256File(o.source);
      if (want !== sha256) throw new Mismatch(`assembled file's sha256 ${sha256} differs from the source's ${want}`);
    }
    return { op: 'play', fileId, response: 'accept', order, ranges: played, bytes, sha256, seconds, rate: seconds > 0 ? bytes / seconds : 0,
      closed };
  } finally {
    // A play cut short still ends its stream, so that the node drops the channel.
    if (!closing && link.channels.has(fileId)) await streamClose(link, { collectionId, gid, fileId }).catch(() => {});
    if (fd !== null) fs.closeSync(fd);
    if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
  }
}

// --- thumbnails --------------------------------------------------------------------------------

// Is an archive entry's name a plain file name, one that stays inside the folder it is written
// to? The archive comes from the peer: "../x", "a/b", "/etc/x" and "a\\b" (a folder where the
// archive was made on Windows) must not reach the file system.
function plainName(name) {
  return typeof name === 'string' && name !== '' && !/[/\\\0]/.test(name) && !name.includes('..') && !path.isAbsolute(name);
}

// Entries of a thumbnail archive: { name, width, height, bytes, data }.
function checkThumbnails(zipData, edge = THUMB_EDGE) {
  const entries = readZip(zipData);
  const sizes = [];
  const names = new Set();
  for (const e of entries) {
    if (!plainName(e.name)) throw new Mismatch(`archive entry ${JSON.stringify(e.name)} is not a plain file name`);
    if (names.has(e.name)) throw new Mismatch(`archive entry ${e.name} appears twice`);
    names.add(e.name);
    if (!/_thumb\.[^/]+$/.test(e.name)) throw new Mismatch(`archive entry ${e.name} is not named <fileid>_thumb.<ext>`);
    let s;
    try {
      s = pngSize(e.data);
    } catch (err) {
      throw new Mismatch(`${e.name}: ${err.message}`);
    }
    if (s.width > edge || s.height > edge) throw new Mismatch(`${e.name} is ${s.width}x${s.height}, larger than ${edge}x${edge}`);
    sizes.push({ name: e.name, ...s, bytes: e.data.length, data: e.data });
  }
  return sizes;
}

// Writes checked thumbnail entries into dir (created when missing).
function saveThumbnails(entries, dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const e of entries) {
    if (!plainName(e.name)) throw new Mismatch(`archive entry ${JSON.stringify(e.name)} is not a plain file name`);
    fs.writeFileSync(path.join(dir, e.name), e.data);
  }
}

async function thumbnails(link, o) {
  const { collectionId, gid, folderId, timeoutMs = 30000 } = o;
  const sig = link.signalling;
  const mark = sig.mark();
  link.sendSignal(msgs.thumbnailsOffer({ collectionId, gid, folderId }));
  let ans;
  try {
    ans = await sig.nextSignal((m) => m.session === 'thumbnails' && m.type === 'answer' && !!m.response, { since: mark, timeoutMs, what: 'thumbnails answer' });
  } catch (e) {
    if (e.reason === 'timeout') return { op: 'thumbnails', folderId, response: 'noanswer', reason: 'no answer' };
    throw e;
  }
  const a = answerOf(ans);
  if (a.response !== 'accept') return { op: 'thumbnails', folderId, ...a };
  let ch = link.channels.get(folderId);
  const created = !ch;
  if (!ch) ch = link.openChannel(folderId);
  const markSig = sig.mark();
  const markData = ch.mark();
  const giveUp = new AbortController();
  const complete = completion(sig, ch, folderId, { since: markSig, timeoutMs, signal: giveUp.signal });
  link.sendSignal(msgs.thumbnailsAcceptAck({ collectionId, gid, folderId }));
  const r = await unlessRefused(link, markSig, (m) => m.session === 'thumbnails' && m.response === 'reject',
    receiveTransfer(ch, { since: markData, timeoutMs, keep: true, onProgress: o.onProgress, what: 'thumbnail archive' }));
  if (r.refused) {
    giveUp.abort();
    if (created) link.dropChannel(folderId);
    return { op: 'thumbnails', folderId, ...answerOf(r.refused) };
  }
  const t = r.value;
  const completeEarlyBy = earlyBy(await complete, t.bytes);
  await link.closeFileChannel(folderId, collectionId);
  if (Number(a.details.filesize) !== t.bytes) throw new Mismatch(`archive has ${t.bytes} bytes, answer said ${a.details.filesize}`);
  const images = checkThumbnails(t.data);
  const outDir = o.outDir ? path.resolve(o.outDir) : undefined;
  if (outDir) saveThumbnails(images, outDir);
  return { op: 'thumbnails', folderId, response: 'accept', bytes: t.bytes, images: images.length,
    entries: images.map(({ data, ...rest }) => rest), outDir, completeEarlyBy };
}

// --- metadata sync -----------------------------------------------------------------------------

function countFiles(node) {
  let n = 0;
  for (const c of (node && node.children) || []) n += c.type === 'folder' ? countFiles(c) : 1;
  return n;
}

// Finds a listing node by its file id anywhere in the tree.
function findById(node, fileId) {
  for (const c of (node && node.children) || []) {
    if (c.fileId === fileId) return c;
    const hit = c.type === 'folder' ? findById(c, fileId) : null;
    if (hit) return hit;
  }
  return null;
}

// Finds a listing node by its path relative to the collection root ("a/b.jpg").
function findByPath(collection, rel) {
  let node = collection;
  for (const part of rel.split('/').filter(Boolean)) {
    node = ((node && node.children) || []).find((c) => c.name === part);
    if (!node) return null;
  }
  return node;
}

async function syncMetadata(link, o) {
  const { collectionId, gid, md5, timeoutMs = 30000 } = o;
  const sig = link.signalling;
  const mark = sig.mark();
  link.sendSignal(msgs.syncMetadataOffer({ collectionId, gid, md5 }));
  let ans;
  try {
    ans = await sig.nextSignal((m) => m.session === 'syncmetadata' && m.type === 'answer', { since: mark, timeoutMs, what: 'syncmetadata answer' });
  } catch (e) {
    if (e.reason === 'timeout') return { op: 'sync', response: 'noanswer', reason: 'no answer' };
    throw e;
  }
  const a = answerOf(ans);
  if (a.response !== 'accept') return { op: 'sync', ...a };
  // The listing comes in one "data" message, or, when it is larger than one message may be, as
  // its JSON text in pieces numbered "k/n"; "complete" follows the last.
  const pieces = [];
  let done;
  for (;;) {
    const m = await sig.nextSignal((x) => x.session === 'syncmetadata' && (x.type === 'data' || x.type === 'complete'),
      { since: mark, timeoutMs, what: pieces.length ? 'metadata completion' : 'metadata' });
    if (m.type === 'complete') { done = m; break; }
    pieces.push(m);
  }
  const problems = [];
  const n = pieces.length;
  pieces.forEach((p, i) => { if (p.chunk_count !== `${i + 1}/${n}`) problems.push(`piece ${i + 1} says chunk_count ${p.chunk_count}`); });
  if (done.chunk_count !== `${n}/${n}`) problems.push(`completion says chunk_count ${done.chunk_count} after ${n} pieces`);
  let doc = null;
  if (n === 1 && pieces[0].data && typeof pieces[0].data === 'object') {
    doc = pieces[0].data;
  } else if (n > 0 && pieces.every((p) => typeof p.data === 'string')) {
    try {
      doc = JSON.parse(pieces.map((p) => p.data).join(''));
    } catch (e) {
      problems.push(`the joined pieces are not JSON: ${e.message}`);
    }
  }
  if (!doc || typeof doc !== 'object') problems.push('no metadata document in "data"');
  else if ((doc.cid || doc.id) !== collectionId) problems.push(`metadata is for ${doc.cid || doc.id}`);
  if (problems.length) throw new Mismatch(problems.join('; '));
  return { op: 'sync', response: 'accept', md5: doc.md5 || '', files: countFiles(doc), pieces: n, doc };
}

module.exports = {
  Mismatch, receiveTransfer, fetchFile, uploadFile, streamRange, streamRanges, streamClose, rangePlan, playFile, DEFAULT_RANGE_SIZE, thumbnails,
  checkThumbnails, plainName, saveThumbnails, syncMetadata, findByPath, findById, countFiles, sha256File, sha256Range,
};
