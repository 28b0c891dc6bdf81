'use strict';
// Browsing a collection without fetching it, against the real node: metadata sync, thumbnail
// archives of folders, and media played by byte ranges; and the refusals of each. One node and
// gateway serve the whole file, and the tests run in order.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startOnline, signedInPhone, releasePhones, makeAppDir, scenarioFor, waitFor, tmpDir, IDENTITY, ACCOUNT, ROOT } = require('./harness');
const { findByPath, countFiles } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
const msgs = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));

const UDID = 'node-7';
const MiB = 1024 * 1024;
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
const OWNER_2 = { ...OWNER, udid: 'phone-2' };
// Ben has a permission on col-1 only.
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
const who = (p) => `+${p.ccode}${p.mobile}`;
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const fx = {};
const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };

// Real media made with ffmpeg: a JPEG named with an upper-case extension, a PNG, an MP3 with a
// cover picture; beside them a PDF and folders. The "video" played by ranges is 64 MiB of random
// bytes: ranges are bytes, whatever they hold.
function makeMedia(dir) {
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
  const shot = (file, size) => ff('-f', 'lavfi', '-i', `testsrc=size=${size}`, '-frames:v', '1', path.join(dir, file));
  fs.mkdirSync(dir, { recursive: true });
  shot('photo.JPG', '640x480');
  shot('b.png', '300x200');
  shot('cover.png', '128x128');
  shot('large.png', '4000x3000');
  ff('-f', 'lavfi', '-i', 'sine=duration=1', '-i', path.join(dir, 'cover.png'), '-map', '0:a', '-map', '1:v', '-c:a', 'libmp3lame',
    '-c:v', 'png', '-disposition:v', 'attached_pic', '-id3v2_version', '3', path.join(dir, 'song.mp3'));
  const read = (f) => fs.readFileSync(path.join(dir, f));
  return { jpg: read('photo.JPG'), png: read('b.png'), mp3: read('song.mp3'), large: read('large.png') };
}

before(async () => {
  const m = makeMedia(tmpDir('qm-e2e-media-'));
  const app = makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }],
    collectionFiles: {
      'photo.JPG': m.jpg, 'b.png': m.png, 'song.mp3': m.mp3, 'doc.pdf': crypto.randomBytes(3000),
      'Trip/t1.jpg': m.jpg, 'Trip/t2.png': m.png, 'Album/a1.png': m.png, 'Album/a2.JPG': m.jpg,
      'Videos/movie.mp4': crypto.randomBytes(64 * MiB),
      // Sources on which the node's thumbnail helpers act out a crash, a hang, a socket and a write
      // outside their output (QM_THUMBNAILER_TEST below), beside one to preview.
      ...Object.fromEntries(['abort', 'hang', 'socket', 'write-outside'].map((f) => [`Faults/qmtest-${f}.png`, m.png])),
      'Faults/fine.png': m.png, 'Next/n1.png': m.png,
      // Slow to preview: PNGs have no shrink-on-load.
      ...Object.fromEntries([1, 2, 3, 4, 5, 6].map((i) => [`Large/l${i}.png`, m.large])),
    },
  });
  // A second collection Ben has no permission on, and one with thousands of files, whose listing
  // is larger than one data channel message.
  const other = path.join(app.dir, 'Other');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, 'o.png'), m.png);
  const many = path.join(app.dir, 'Many');
  fs.mkdirSync(many);
  for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(many, `note-${String(i).padStart(4, '0')}.txt`), `${i}`);
  const scenario = scenarioFor(app, {
    nodes: [{ udid: UDID, status: 'registered' }],
    extra: {
      phones: ['phone-1', 'phone-2'].map((udid) => ({ udid })),
      contacts: [who(BEN)],
      collections: [{ id: 'col-1', name: 'Photos', path: app.collection }, { id: 'col-2', name: 'Other', path: other },
        { id: 'col-many', name: 'Many', path: many },
        { id: 'col-far', name: 'Elsewhere', path: '/nonexistent/far', host_udid: 'node-far' }],
      permissions: [{ collection: 'col-1', user: who(BEN) }],
    },
  });
  scenario.accounts.push({ ccode: BEN.ccode, mobile: BEN.mobile, display_name: 'Ben', phones: [{ udid: BEN.udid }] });
  const faults = tmpDir('qm-e2e-faults-');
  fs.writeFileSync(path.join(faults, 'victim'), 'kept');
  const { gw, node } = await startOnline(scope, app, scenario,
    { udid: UDID, collectionId: 'col-1', env: { QM_THUMBNAILER_TEST: faults } });
  await waitFor(() => app.readMetadata()['col-many'] && app.readMetadata()['col-many'].md5, 'col-many scanned');
  Object.assign(fx, { app, gw, node, faults, phones: new Map() });
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  releasePhones();
  if (fx.app) fs.rmSync(fx.app.collection, { recursive: true, force: true });
});

async function connected(p, collectionId = 'col-1') {
  if (!fx.phones.has(p.udid)) {
    const phone = await signedInPhone(scope, fx.gw, p);
    const r = await phone.connect({ collectionId, nodeUdid: UDID, owner: IDENTITY });
    assert.strictEqual(r.response, 'accept', r.reason);
    fx.phones.set(p.udid, phone);
  }
  return fx.phones.get(p.udid);
}

const metadata = (cid = 'col-1') => fx.app.readMetadata()[cid];
const idOf = (rel, cid = 'col-1') => (rel ? findByPath(metadata(cid), rel).fileId : metadata(cid).fileId);
const archive = (folderId, cid = 'col-1') => path.join(fx.app.userDir, 'MyCollection', cid, `${folderId}_thumb.zip`);
const logCount = (text) => fs.readFileSync(fx.app.logFile, 'utf8').split(text).length - 1;
const builds = () => logCount('Previews: col-1/');
const cachedPreviews = (folderId, cid = 'col-1') => path.join(fx.app.userDir, 'ThumbnailCache', cid, folderId);
const outcome = (r) => (!r ? 'noanswer' : r.response === 'reject' ? `reject:${r.reason}` : r.response);
// The same for a message as it came (the reason inside its details).
const answer = (m) => outcome(m && { response: m.response, reason: (m.response_details || {}).reason });

test('metadata sync: an unchanged collection is up to date; otherwise its listing comes inline, in pieces when large', async () => {
  const owner = await connected(OWNER);
  const stored = metadata();
  assert.strictEqual(outcome(await owner.sync({ md5: stored.md5 })), 'reject:Metadata uptodate');
  const r = await owner.sync({ md5: '' });
  assert.strictEqual(r.response, 'accept', r.reason);
  assert.strictEqual(r.pieces, 1);
  assert.strictEqual(r.md5, stored.md5);
  assert.strictEqual(r.files, countFiles(stored));

  // Three thousand entries: more than a data channel message holds.
  const many = await signedInPhone(scope, fx.gw, OWNER_2);
  assert.strictEqual((await many.connect({ collectionId: 'col-many', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  const big = await many.sync({ md5: '' });
  assert.strictEqual(big.response, 'accept', big.reason);
  assert.ok(big.pieces > 1, `${big.pieces} pieces`);
  assert.strictEqual(big.files, 3000);
  await many.close();
});

test('thumbnails of the collection and of a sub-folder, written out as PNGs; a second offer reuses the archive', async () => {
  const owner = await connected(OWNER);
  const out = tmpDir('qm-e2e-thumbs-');
  const r = await owner.thumbnails({ folderId: idOf(''), outDir: out });
  assert.strictEqual(r.response, 'accept', r.reason);
  // Two images and the MP3's cover; the PDF and the folders have none. The JPEG's keeps its name's
  // extension while it holds a PNG.
  assert.deepStrictEqual(r.entries.map((e) => e.name).sort(),
    [`${idOf('photo.JPG')}_thumb.JPG`, `${idOf('b.png')}_thumb.png`, `${idOf('song.mp3')}_thumb.png`].sort());
  for (const e of r.entries) {
    assert.ok(e.width <= 96 && e.height <= 96 && Math.max(e.width, e.height) === 96, `${e.name} ${e.width}x${e.height}`);
    assert.deepStrictEqual(fs.readFileSync(path.join(out, e.name)).subarray(0, 8), PNG_SIGNATURE, e.name);
  }
  const trip = await owner.thumbnails({ folderId: idOf('Trip') });
  assert.strictEqual(trip.response, 'accept', trip.reason);
  assert.strictEqual(trip.images, 2);

  const before = fs.statSync(archive(idOf('')));
  const built = builds();
  const again = await owner.thumbnails({ folderId: idOf('') });
  assert.strictEqual(again.response, 'accept', again.reason);
  assert.strictEqual(builds(), built, 'no build for the second offer');
  assert.strictEqual(fs.statSync(archive(idOf(''))).mtimeMs, before.mtimeMs);
});

test('helpers that crash, hang, open a socket or write outside cost their own previews only', async () => {
  const owner = await connected(OWNER);
  const other = await signedInPhone(scope, fx.gw, OWNER_2);
  assert.strictEqual((await other.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  // The hanging helper is ended at the node's time limit (10 s) and a second more.
  const r = await owner.thumbnails({ folderId: idOf('Faults'), timeoutMs: 30000 });
  assert.strictEqual(r.response, 'accept', r.reason);
  assert.deepStrictEqual(r.entries.map((e) => e.name), [`${idOf('Faults/fine.png')}_thumb.png`]);
  assert.strictEqual(fs.readFileSync(path.join(fx.faults, 'victim'), 'utf8'), 'kept');
  assert.deepStrictEqual(fs.readdirSync(fx.faults), ['victim']);
  // Both phones' connections stay, and the next archive is built.
  const built = builds();
  const next = await other.thumbnails({ folderId: idOf('Next') });
  assert.strictEqual(next.response, 'accept', next.reason);
  assert.strictEqual(next.images, 1);
  assert.strictEqual(builds(), built + 1);
  assert.strictEqual(outcome(await owner.sync({ md5: metadata().md5 })), 'reject:Metadata uptodate');
  await other.close();
});

test('two phones asking for one folder at once share one build', async () => {
  const a = await connected(OWNER);
  const b = await signedInPhone(scope, fx.gw, OWNER_2);
  assert.strictEqual((await b.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  const built = builds();
  const [ra, rb] = await Promise.all([a.thumbnails({ folderId: idOf('Album') }), b.thumbnails({ folderId: idOf('Album') })]);
  assert.deepStrictEqual([outcome(ra), outcome(rb)], ['accept', 'accept']);
  assert.strictEqual(ra.bytes, rb.bytes);
  assert.strictEqual(builds(), built + 1);
  await b.close();
});

test('a peer with four slow requests waiting is told to try again; each still gets its answer', async () => {
  const owner = await connected(OWNER);
  const asked = [1, 2, 3, 4, 5, 6].map(() => owner.exchange(msgs.thumbnailsOffer({ collectionId: 'col-1', folderId: idOf('Large') }),
    { timeoutMs: 60000 }));
  const answers = (await Promise.all(asked)).map(answer);
  assert.deepStrictEqual(answers.filter((a) => a !== 'accept'), ['reject:Busy, try again later', 'reject:Busy, try again later'], answers.join());
});

test('a changed collection: the sync is accepted with the new listing and the old archives are gone; an upload is previewed', async () => {
  const owner = await connected(OWNER);
  const old = metadata().md5;
  assert.ok(fs.existsSync(archive(idOf(''))));
  fs.copyFileSync(path.join(fx.app.collection, 'b.png'), path.join(fx.app.collection, 'new.png'));
  // Accepted even though the phone holds the digest the node last stored.
  const r = await owner.sync({ md5: old });
  assert.strictEqual(r.response, 'accept', r.reason);
  assert.notStrictEqual(r.md5, old);
  assert.ok(findByPath(r.doc, 'new.png'), 'the new file is listed');
  // metadata.json follows once the ask has its answer.
  await waitFor(() => metadata().md5 === r.md5, 'the new listing stored');
  assert.ok(!fs.existsSync(path.join(fx.app.userDir, 'MyCollection', 'col-1')), 'the work folder is gone');
  const t = await owner.thumbnails({ folderId: idOf('') });
  assert.strictEqual(t.images, 4);
  // The previews outlive the archives: only the new picture is rendered.
  assert.strictEqual(logCount(`Previews: col-1/${idOf('')}: 4 files, 1 rendered`), 1);

  // An upload changes the listing without a sync: the next offer has the new picture.
  const up = await owner.upload({ file: path.join(fx.app.collection, 'b.png'), name: 'up.png' });
  assert.strictEqual(up.response, 'accept', up.reason);
  await waitFor(() => findByPath(metadata(), 'up.png'), 'the upload listed');
  const after = await owner.thumbnails({ folderId: idOf('') });
  assert.ok(after.entries.some((e) => e.name === `${idOf('up.png')}_thumb.png`), 'the uploaded picture has its preview');
});

test('while one phone waits for a slow archive, another phone fetches and syncs', async () => {
  const a = await connected(OWNER);
  const b = await signedInPhone(scope, fx.gw, OWNER_2);
  assert.strictEqual((await b.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  assert.ok(!fs.existsSync(archive(idOf('Large'))), 'the archive is to be built');
  // Its previews too, which an earlier test made.
  fs.rmSync(cachedPreviews(idOf('Large')), { recursive: true, force: true });
  const order = [];
  const slow = a.thumbnails({ folderId: idOf('Large') }).then((r) => { order.push('archive'); return r; });
  const photo = findByPath(metadata(), 'photo.JPG');
  const fetched = await b.fetch({ fileId: photo.fileId, source: path.join(fx.app.collection, 'photo.JPG') });
  const synced = await b.sync({ md5: metadata().md5 });
  order.push('fetch and sync');
  assert.strictEqual(fetched.response, 'accept', fetched.reason);
  assert.strictEqual(outcome(synced), 'reject:Metadata uptodate');
  assert.strictEqual((await slow).response, 'accept');
  assert.deepStrictEqual(order, ['fetch and sync', 'archive']);
  await b.close();
});

test('a 64 MiB video played by 1 MiB ranges in random order on one channel, and its last byte alone', async () => {
  const owner = await connected(OWNER);
  await owner.sync();
  const fileId = idOf('Videos/movie.mp4');
  const channels = logCount(`label: ${fileId},`);
  const source = path.join(fx.app.collection, 'Videos', 'movie.mp4');
  const r = await owner.play({ path: 'Videos/movie.mp4', order: 'random', source });
  assert.strictEqual(r.response, 'accept', r.reason);
  assert.ok(r.verified);
  assert.strictEqual(r.ranges, 64);
  assert.strictEqual(r.sha256, crypto.createHash('sha256').update(fs.readFileSync(source)).digest('hex'));
  assert.strictEqual(logCount(`label: ${fileId},`) - channels, 1, 'later ranges reuse the first range\'s channel');
  const last = await owner.stream({ path: 'Videos/movie.mp4', start: 64 * MiB - 1, end: 64 * MiB - 1, source });
  assert.strictEqual(last.response, 'accept', last.reason);
  assert.strictEqual(last.bytes, 1);
  await owner.streamClose({ path: 'Videos/movie.mp4' });
});

test('four ranges asked back to back come in the order asked, each whole, on a new stream channel and on an open one', async () => {
  const owner = await connected(OWNER);
  const source = path.join(fx.app.collection, 'Videos', 'movie.mp4');
  // Of different sizes and far apart, the largest first: a range served out of turn shows.
  const asked = [[0, 3 * MiB - 1], [40 * MiB, 40 * MiB + 99], [64 * MiB - 1, 64 * MiB - 1], [MiB, 2 * MiB + 12345]];
  for (const what of ['new channel', 'open channel']) {
    const r = await owner.streamRanges({ path: 'Videos/movie.mp4', source, ranges: asked.map(([start, end]) => ({ start, end })) });
    assert.strictEqual(r.response, 'accept', `${what}: ${r.reason}`);
    assert.deepStrictEqual(r.ranges.map((x) => [x.start, x.end]), asked, what);
    assert.deepStrictEqual(r.ranges.map((x) => x.bytes), asked.map(([start, end]) => end - start + 1), what);
  }
  assert.ok((await owner.streamClose({ path: 'Videos/movie.mp4' })).closed);
});

test('refusals: bad ranges, unknown files and folders, collections hosted elsewhere or not permitted, the upload limit', async () => {
  const owner = await connected(OWNER);
  const video = idOf('Videos/movie.mp4');
  const range = (start, end, o = {}) => owner.exchange(msgs.streamRequest({ collectionId: 'col-1', fileId: video, seqno: 1,
    startByte: start, endByte: end, isFirstReq: true, ...o }), { timeoutMs: 5000 });
  for (const [start, end, reason] of [
    ['-1', '10', /^reject:Invalid range/],
    ['0', String(64 * MiB), /^reject:Invalid range: end_byte is past the end/],
    ['10', '5', /^reject:Invalid range: start_byte is after end_byte/],
    ['abc', '5', /^reject:Invalid range/],
    ['0', '99999999999999999999', /^reject:Invalid range/],
  ]) assert.match(answer(await range(start, end)), reason, `${start}-${end}`);
  assert.strictEqual(answer(await range('0', '9', { fileId: 'no-such-file' })), 'reject:File not found');
  // Listed, but gone from the disk since.
  fs.rmSync(path.join(fx.app.collection, 'doc.pdf'));
  assert.strictEqual(answer(await range('0', '9', { fileId: idOf('doc.pdf') })), 'reject:Unable to locate file');

  // 3 s for the answers that never come; an accepted one may wait for its archive to be built
  // again (the collection changed above), which takes longer on a loaded machine.
  const thumbs = (folderId, collectionId = 'col-1', p = owner, timeoutMs = 3000) =>
    p.exchange(msgs.thumbnailsOffer({ collectionId, folderId }), { timeoutMs });
  for (const folderId of ['no-such-folder', '../../../../tmp/escape', idOf('photo.JPG')])
    assert.strictEqual(answer(await thumbs(folderId)), 'reject:Currenlty not supported', folderId);
  // A folder without any previews makes no archive.
  assert.strictEqual(answer(await thumbs(idOf('Videos'))), 'reject:Currenlty not supported');
  assert.ok(!fs.existsSync('/tmp/escape_thumb.zip'));
  // Only an archive this peer was offered is sent.
  const ack = await owner.exchange(msgs.thumbnailsAcceptAck({ collectionId: 'col-1', folderId: idOf('Trip') }), { timeoutMs: 5000 });
  assert.strictEqual(answer(ack), 'reject:Permission denied');

  // A collection another node hosts: no answer to offers, a reject to a range.
  assert.strictEqual(answer(await thumbs('x', 'col-far')), 'noanswer');
  assert.strictEqual(answer(await owner.exchange(msgs.syncMetadataOffer({ collectionId: 'col-far' }), { timeoutMs: 3000 })), 'noanswer');
  assert.strictEqual(answer(await range('0', '9', { collectionId: 'col-far' })), 'reject:Not a host');

  // Ben may browse col-1 but not col-2.
  const ben = await connected(BEN);
  const ranges = (p, collectionId, fileId) => p.exchange(msgs.streamRequest({ collectionId, fileId, seqno: 1, startByte: '0',
    endByte: '9', isFirstReq: true }), { timeoutMs: 5000 });
  assert.strictEqual(answer(await thumbs(idOf('', 'col-2'), 'col-2', ben)), 'reject:Permission denied');
  assert.strictEqual(answer(await ben.exchange(msgs.syncMetadataOffer({ collectionId: 'col-2' }), { timeoutMs: 5000 })),
    'reject:Permission denied');
  assert.strictEqual(answer(await ranges(ben, 'col-2', idOf('o.png', 'col-2'))), 'reject:Permission denied');
  assert.strictEqual(answer(await thumbs(idOf('Trip'), 'col-1', ben, 15000)), 'accept');

  // A range is sent like a file: it counts against the upload balance, of which 2 MB are left (and
  // a plenty of download balance changes nothing).
  const taken = logCount('ParseWebSocketData: after userprivilege');
  const limits = { upload_limit: '10', used_upload_limit: '8', download_limit: '10', used_download_limit: '0' };
  const { limits: all } = await fx.gw.control({ cmd: 'limits', identity: IDENTITY, limits });
  await fx.gw.control({ cmd: 'push', target: UDID, action: 'userprivilege', fields: { status: 'success', ...all } });
  await waitFor(() => logCount('ParseWebSocketData: after userprivilege') > taken, 'the node took the new limits');
  assert.strictEqual(answer(await ranges(ben, 'col-1', video).then(() => range('0', String(3 * MiB - 1)))),
    "reject:Host's upload limit reached");
});
