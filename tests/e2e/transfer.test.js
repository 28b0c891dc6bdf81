'use strict';
// Peer file transfer against the real node: stand-in phones of the owner and of contacts fetch and
// upload files over WebRTC data channels; one node and one gateway serve the whole file, and the
// tests run in order (later ones rely on what earlier ones left, such as the usage reports).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startOnline, signedInPhone, releasePhones, PhoneProcess, makeAppDir, scenarioFor, waitFor, tmpDir, IDENTITY, ACCOUNT, ROOT } = require('./harness');
const { findByPath } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
const msgs = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));

const UDID = 'node-7';
const MiB = 1024 * 1024;
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
const OWNER_2 = { ...OWNER, udid: 'phone-2' };
// Ben has a direct permission on col-1 and belongs to grp-1, which is permitted on col-2 only;
// Dev belongs to grp-2, permitted on col-1; Cara is a contact without any permission; grp-empty
// has no members at sign-in.
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
const CARA = { ccode: '44', mobile: '7700900456', udid: 'cara-phone' };
const DEV = { ccode: '44', mobile: '7700900789', udid: 'dev-phone' };
const who = (p) => `+${p.ccode}${p.mobile}`;

const random = (n) => crypto.randomBytes(n);
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const reEscape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const NAMED = [['My "best" shot.jpg', 70001], ['back\\slash.txt', 1200], ['tab\tname.txt', 300], ['café.jpg', 262145],
  ['\u{1F600}.jpg', 5000], ['Say "cheese"/inner.jpg', 4000]];

// The one node and gateway of this file, and the phones signed in so far (one per device).
const fx = {};
const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };

before(async () => {
  const app = makeAppDir({
    hostClients: [
      { udid: 'desktop-1', type: 'react-electron' },
      // col-ghost is listed as hosted here but no longer exists in the account: hosted, yet unknown.
      { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: ['col-ghost'] },
    ],
    collectionFiles: {
      'empty.dat': '', 'one.dat': random(1), 's262143.dat': random(262143), 's262144.dat': random(262144),
      's262145.dat': random(262145), 'big.dat': random(64 * MiB), 'gone.dat': random(5000), 'shared.jpg': random(70000),
      'exact1.dat': random(MiB), 'over1.dat': random(MiB + 1), 'exact2.dat': random(2 * MiB), 'over2.dat': random(2 * MiB + 1),
    },
  });
  // Names as people give them: quotes, a backslash, a tab, accents, a four-byte emoji, a folder
  // with quotes, and one whose bytes are not UTF-8 (listed with U+FFFD, served by its id).
  for (const [rel, size] of NAMED) {
    fs.mkdirSync(path.dirname(path.join(app.collection, rel)), { recursive: true });
    fs.writeFileSync(path.join(app.collection, rel), random(size));
  }
  // A folder with one real picture, for a preview archive.
  fs.mkdirSync(path.join(app.collection, 'Pics'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48', '-frames:v', '1', path.join(app.collection, 'Pics', 'shot.png')]);
  fs.writeFileSync(Buffer.concat([Buffer.from(`${app.collection}/raw-`), Buffer.from([0xff, 0xfe]), Buffer.from('.jpg')]), random(3000));
  const trips = path.join(app.dir, 'Trips');
  fs.mkdirSync(trips);
  fs.writeFileSync(path.join(trips, 'trip.jpg'), random(30000));
  const scenario = scenarioFor(app, {
    nodes: [{ udid: UDID, status: 'registered' }],
    extra: {
      phones: ['phone-1', 'phone-2', 'phone-3'].map((udid) => ({ udid })),
      contacts: [who(BEN), who(CARA), who(DEV)],
      collections: [{ id: 'col-1', name: 'Photos', path: app.collection }, { id: 'col-2', name: 'Trips', path: trips },
        { id: 'col-far', name: 'Elsewhere', path: '/nonexistent/far', host_udid: 'node-far' }],
      groups: [{ id: 'grp-1', name: 'Family', members: [who(BEN)] }, { id: 'grp-2', name: 'Friends', members: [who(DEV)] },
        { id: 'grp-empty', name: 'Neighbours', members: [] }],
      permissions: [{ collection: 'col-1', user: who(BEN) }, { collection: 'col-2', group: 'grp-1' }, { collection: 'col-1', group: 'grp-2' }],
    },
  });
  for (const [p, name] of [[BEN, 'Ben'], [CARA, 'Cara'], [DEV, 'Dev']]) {
    scenario.accounts.push({ ccode: p.ccode, mobile: p.mobile, display_name: name, phones: [{ udid: p.udid }] });
  }
  const { gw, node } = await startOnline(scope, app, scenario, { udid: UDID, collectionId: 'col-1' });
  await waitFor(() => app.readMetadata()['col-2'].md5, 'col-2 scanned');
  Object.assign(fx, { app, gw, node, trips, phones: new Map() });
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  releasePhones();
  // The collections hold some 70 MB; the node's log and files stay for a look after a failure.
  if (fx.app) for (const dir of [fx.app.collection, fx.trips]) fs.rmSync(dir, { recursive: true, force: true });
});

// A phone of that device, signed in once and reused.
async function phoneOf(p) {
  if (!fx.phones.has(p.udid)) fx.phones.set(p.udid, await signedInPhone(scope, fx.gw, p));
  return fx.phones.get(p.udid);
}

// Connects (always naming this node and the account as the collection's owner, so that a
// collection the phone's account cannot see is still asked for); a refusal is a result, not an error.
async function connect(p, collectionId, gid) {
  const phone = await phoneOf(p);
  try {
    return await phone.connect({ collectionId, gid, nodeUdid: UDID, owner: IDENTITY });
  } catch (e) {
    return { response: e.response || 'error', reason: e.reason || e.message };
  }
}

// A file as the phone names it in a fetch: its id from the node's metadata.json and its copy on
// disk for the digest check; md5 (the copy the phone would hold) only when asked for.
function file(cid, rel, { md5 = false } = {}) {
  const col = fx.app.readMetadata()[cid];
  const node = findByPath(col, rel);
  assert.ok(node, `${rel} is in the metadata of ${cid}`);
  return { fileId: node.fileId, source: path.join(col.path, rel), ...(md5 ? { md5: node.md5 } : {}) };
}

const outcome = (r) => (r.response === 'reject' ? `reject:${r.reason}` : r.response);
const sendingLines = () => fx.node.err.count(/Sending File \[/);
const logText = () => fs.readFileSync(fx.app.logFile, 'utf8');
const logCount = (text) => logText().split(text).length - 1;
const account = async () => (await fx.gw.control({ cmd: 'state' })).accounts.find((a) => a.identity === IDENTITY);
const usageReports = async () => (await account()).usage_reports.filter((r) => r.udid === UDID);
function activity() {
  const dir = path.join(fx.app.userDir, 'ActivityLog');
  return fs.readdirSync(dir).filter((n) => /^FileProgress_\d{4}-\d\d-\d\d\.json$/.test(n))
    .flatMap((n) => JSON.parse(fs.readFileSync(path.join(dir, n), 'utf8')).fpData);
}

test('the owner fetches files of every slice boundary, checked by digest; refusals of what cannot be sent', async () => {
  assert.ok(!fs.existsSync(path.join(fx.app.userDir, 'ActivityLog')), 'no activity folder before the first transfer');
  const owner = await phoneOf(OWNER);
  const conn = await connect(OWNER, 'col-1');
  assert.strictEqual(conn.response, 'accept', conn.reason);
  const reportsBefore = (await usageReports()).length;

  const fetched = [];
  for (const [name, size, sizeText] of [
    ['one.dat', 1, '1.000000 bytes'],
    ['s262143.dat', 262143, '255.999023 KB'],
    ['s262144.dat', 262144, '256.000000 KB'],
    ['s262145.dat', 262145, '256.000977 KB'],
    ['big.dat', 64 * MiB, '64.000000 MB'],
  ]) {
    const r = await owner.fetch(file('col-1', name));  // the phone checks size, slices and SHA-256 against the source
    assert.deepStrictEqual([r.response, r.bytes, r.slices], ['accept', size, Math.max(1, Math.ceil(size / 262144))], name);
    await fx.node.wait(new RegExp(`Sending File \\[${reEscape(name)}\\], size: \\[${reEscape(sizeText)}\\]`));
    fetched.push({ name, size, fileId: r.fileId });
  }

  const s = file('col-1', 's262144.dat', { md5: true });
  const gone = file('col-1', 'gone.dat');
  fs.rmSync(gone.source);  // after the scan: listed, but gone from disk
  for (const [what, o, expected] of [
    ['an empty file', file('col-1', 'empty.dat'), 'reject:zerobyte'],
    ['the copy the phone holds', s, 'nochange'],
    ['a file gone from disk', gone, 'reject:Unable to locate file'],
  ]) {
    assert.strictEqual(outcome(await owner.fetch(o)), expected, what);
  }
  // A download is sent whatever copy the phone holds.
  const dl = await owner.fetch({ ...s, download: true });
  assert.strictEqual(dl.response, 'accept');
  fetched.push({ name: 's262144.dat', size: 262144, fileId: dl.fileId });

  // Each transfer is in the day's activity log, completed, and its megabytes reach the gateway once
  // its channel has closed.
  await waitFor(() => fetched.every((f) => activity().some((e) => e.fid === f.fileId && e.progress === 100)), 'completed activity entries');
  for (const f of fetched) {
    const done = activity().find((e) => e.fid === f.fileId && e.progress === 100);
    assert.deepStrictEqual([done.cid, done.title, done.user, done.icon], ['col-1', f.name, IDENTITY, 'upload'], f.name);
    assert.match(done.description, /^Completed \(/);
  }
  await waitFor(async () => (await usageReports()).length >= reportsBefore + fetched.length, 'a usage report per transfer');
  const reports = (await usageReports()).slice(reportsBefore);
  assert.strictEqual(reports.length, fetched.length);
  // Megabytes with two decimals, cut off (the node's "%2f").
  const mb = (bytes) => (Math.floor((bytes / MiB) * 100) / 100).toFixed(2);
  assert.deepStrictEqual(reports.map((r) => Number(r.upload).toFixed(2)).sort(), fetched.map((f) => mb(f.size)).sort());
  assert.ok(reports.every((r) => Number(r.download) === 0), 'nothing was received');
});

test('a permitted contact fetches; offers for what the node does not host, know or permit are refused', async () => {
  const ben = await phoneOf(BEN);
  assert.strictEqual(outcome(await connect(BEN, 'col-1')), 'accept');
  const shared = file('col-1', 'shared.jpg');
  const r = await ben.fetch({ fileId: shared.fileId, source: shared.source });
  assert.deepStrictEqual([r.response, r.bytes], ['accept', 70000]);

  const owner = await phoneOf(OWNER);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  const trip = file('col-2', 'trip.jpg');
  for (const [what, phone, o, expected] of [
    ['a collection the contact may not use', ben, { collectionId: 'col-2', fileId: trip.fileId }, 'reject:Permission denied'],
    ['a collection hosted elsewhere', ben, { collectionId: 'col-far', fileId: trip.fileId }, 'reject:Not a host'],
    ['a collection hosted elsewhere, asked by the owner', owner, { collectionId: 'col-far', fileId: trip.fileId }, 'reject:Not a host'],
    ['a hosted collection the account no longer has', owner, { collectionId: 'col-ghost', fileId: trip.fileId }, 'reject:Collection not found'],
    ['a file of another collection', owner, { fileId: trip.fileId }, 'reject:File not found'],
    ['an unknown file', owner, { fileId: crypto.randomBytes(16).toString('hex') }, 'reject:File not found'],
  ]) {
    assert.strictEqual(outcome(await phone.fetch(o)), expected, what);
  }
});

test('admission: direct permission, a group only for its own collections and members, "-2000" for the owner only', async () => {
  for (const [p, cid, gid, expected, rel] of [
    [BEN, 'col-1', '', 'accept'],
    [CARA, 'col-1', '', 'reject:Permission denied'],
    [BEN, 'col-1', 'grp-1', 'reject:Permission denied'],  // Ben's own permission does not make grp-1's
    [DEV, 'col-1', 'grp-2', 'accept', 'shared.jpg'],
    [DEV, 'col-2', 'grp-1', 'reject:Permission denied'],  // not a member of grp-1
    [BEN, 'col-2', 'grp-1', 'accept', 'trip.jpg'],
    [BEN, '-2000', '', 'reject:Permission denied'],
    [OWNER_2, '-2000', '', 'accept'],
    [BEN, 'col-far', '', 'reject:Not a host'],
    [OWNER_2, 'col-far', '', 'reject:Not a host'],
  ]) {
    const label = `${p.udid} ${cid} ${gid}`;
    assert.strictEqual(outcome(await connect(p, cid, gid)), expected, label);
    if (rel) {
      const f = file(cid, rel);
      const r = await (await phoneOf(p)).fetch({ fileId: f.fileId, source: f.source });
      assert.strictEqual(r.response, 'accept', `${label}: ${r.reason}`);
    }
  }
});

// Sets the account's limits at the gateway (which adds the node's usage reports to them) and at the
// node, and waits until the node has taken them.
async function setLimits(limits) {
  const taken = logCount('ParseWebSocketData: after userprivilege');
  const { limits: all } = await fx.gw.control({ cmd: 'limits', identity: IDENTITY, limits });
  await fx.gw.control({ cmd: 'push', target: UDID, action: 'userprivilege', fields: { status: 'success', ...all } });
  await waitFor(() => logCount('ParseWebSocketData: after userprivilege') > taken, 'the node took the new limits');
}

test('limits: whatever the node sends counts against the upload balance and is reported as upload; exactly the balance passes', async () => {
  const ben = await phoneOf(BEN);
  assert.strictEqual(outcome(await connect(BEN, 'col-1')), 'accept');
  // 1 MB of upload and 2 MB of download left: a fetch marked as a download is still a send.
  const tight = { upload_limit: '10', used_upload_limit: '9', download_limit: '10', used_download_limit: '8' };
  for (const [name, download, expected] of [
    ['exact1.dat', false, 'accept'],
    ['over1.dat', false, "reject:Host's upload limit reached"],
    ['exact1.dat', true, 'accept'],
    ['over1.dat', true, "reject:Host's upload limit reached"],
  ]) {
    // Each case starts from the same balances: a transfer's usage report has come back first.
    await setLimits(tight);
    const reports = (await usageReports()).length;
    const f = file('col-1', name);
    const r = await ben.fetch({ fileId: f.fileId, source: f.source, download });
    assert.strictEqual(outcome(r), expected, `${name} download=${download}`);
    if (r.response === 'accept') await waitFor(async () => (await usageReports()).length > reports, 'the usage report');
  }
  await setLimits({ upload_limit: '10240', used_upload_limit: '0', download_limit: '10240', used_download_limit: '0' });
});

test('an accept-ack is refused, and nothing sent, unless this peer had the same file of the same collection accepted', async () => {
  const owner = await phoneOf(OWNER);
  const ben = await phoneOf(BEN);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  assert.strictEqual(outcome(await connect(BEN, 'col-1')), 'accept');
  const s = file('col-1', 's262143.dat');
  const trip = file('col-2', 'trip.jpg');
  // Offered to the owner and accepted, never confirmed.
  const offered = await owner.exchange(msgs.fileOffer({ collectionId: 'col-1', fileId: s.fileId }));
  assert.strictEqual(offered && offered.response, 'accept');
  const sending = sendingLines();
  for (const [what, phone, o] of [
    ['no offer at all', owner, { fileId: file('col-1', 'one.dat').fileId }],
    ['the offered file named in another collection', owner, { fileId: s.fileId, collectionId: 'col-2' }],
    ['the file offered to another peer', ben, { fileId: s.fileId }],
    ['a contact without permission on the collection', ben, { fileId: trip.fileId, collectionId: 'col-2' }],
  ]) {
    const r = await phone.fetch({ ...o, ackOnly: true });
    assert.deepStrictEqual([r.response, r.stage], ['reject', 'accept-ack'], `${what}: ${JSON.stringify(r)}`);
  }
  assert.strictEqual(sendingLines(), sending, 'no file was sent');
  // No channel was opened either: both phones and the node still agree on the next stream id.
  for (const [phone, f] of [[owner, s], [ben, file('col-1', 'shared.jpg')]]) {
    const r = await phone.fetch({ fileId: f.fileId, source: f.source });
    assert.strictEqual(r.response, 'accept', r.reason);
  }
});

// Every path under a folder, for "nothing new was written anywhere" checks.
function tree(dir) {
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}

test('uploads: the owner\'s file lands in the collection; contacts, path-escaping names and broken transfers leave nothing', async () => {
  const { app } = fx;
  const staging = path.join(app.userDir, 'webrtc');
  // No staging folder yet: the node makes it when a file comes in.
  assert.ok(!fs.existsSync(staging));
  const sources = tmpDir('qm-e2e-up-');
  scope.after(() => fs.rmSync(sources, { recursive: true, force: true }));
  const src = path.join(sources, 'photo.jpg');
  fs.writeFileSync(src, random(600000));
  const owner = await phoneOf(OWNER);
  const ben = await phoneOf(BEN);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  assert.strictEqual(outcome(await connect(BEN, 'col-1')), 'accept');

  const { last_seq: since } = await fx.gw.control({ cmd: 'status' });
  const up = await owner.upload({ file: src, name: 'holiday.jpg' });
  assert.strictEqual(up.response, 'accept', up.reason);
  const landed = path.join(app.collection, 'holiday.jpg');
  await waitFor(() => fs.existsSync(landed), 'holiday.jpg in the collection');
  assert.strictEqual(sha256(landed), sha256(src));
  assert.deepStrictEqual(fs.readdirSync(staging), [], 'nothing left in staging');
  await waitFor(() => findByPath(app.readMetadata()['col-1'], 'holiday.jpg'), 'holiday.jpg in metadata.json');
  assert.strictEqual(findByPath(app.readMetadata()['col-1'], 'holiday.jpg').size, 600000);
  assert.ok(app.readHost().clients.find((c) => c.udid === UDID).collection_ids.includes('col-1'), 'host.json still lists col-1');
  const update = await fx.gw.waitFrame('updatecollectioninfo', { since, udid: UDID });
  assert.strictEqual(update.frame.fields.collectionid, 'col-1');
  assert.deepStrictEqual(JSON.parse(Buffer.from(update.frame.fields.payload, 'base64').toString()), { updator_udid: OWNER.udid });
  await waitFor(() => activity().some((e) => e.fid === up.fileId && e.icon === 'download' && e.progress === 100), 'the upload in the activity log');

  // Refused at the request: nothing is written anywhere under the application folder.
  const before = tree(app.dir);
  for (const [what, phone, o, reason] of [
    ['a contact', ben, { name: 'from-ben.jpg' }, 'Permission denied'],
    ['a name climbing out', owner, { name: '../x.jpg' }],
    ['a name with a folder', owner, { name: 'a/b.jpg' }],
    ['the parent folder as name', owner, { name: '..' }],
    ['a file id climbing out', owner, { name: 'ok.jpg', fileId: '../evil' }],
    ['a file id with a folder', owner, { name: 'ok.jpg', fileId: 'a/b' }],
  ]) {
    const r = await phone.upload({ file: src, ...o });
    assert.strictEqual(r.response, 'reject', what);
    if (reason) assert.strictEqual(r.reason, reason, what);
  }
  assert.deepStrictEqual(tree(app.dir).filter((p) => !before.includes(p) && !p.startsWith(`${path.basename(app.userDir)}/ActivityLog`)), []);

  // Broken transfers: neither the collection nor the staging folder keeps anything.
  for (const [what, o] of [
    ['more bytes than announced', { name: 'oversent.jpg', oversend: 1000 }],
    ['its channel closed half-way', { name: 'halfway.jpg', stopAfter: 262144 }],
  ]) {
    const r = await owner.upload({ file: src, timeoutMs: 10000, ...o });
    assert.notStrictEqual(r.response, 'accept', what);
    await waitFor(() => fs.readdirSync(staging).length === 0, `${what}: staging emptied`);
  }
  // A phone that vanishes half-way: its peer goes, and its part-file with it.
  const bigSrc = path.join(sources, 'video.mp4');
  fs.writeFileSync(bigSrc, random(16 * MiB));
  const cli = PhoneProcess.start(fx.gw, { ...OWNER, udid: 'phone-3' },
    ['connect', '--collection', 'col-1', 'upload', '--file', bigSrc, '--name', 'vanished.mp4', '--stall-after', String(MiB)]);
  scope.after(() => cli.kill());
  await cli.wait(/^stalled upload /, { timeout: 60000 });
  const removed = logCount('RemovePeer: REMOVED');
  await cli.kill();
  await waitFor(() => logCount('RemovePeer: REMOVED') > removed, 'the vanished phone\'s peer removed', 120000);
  await waitFor(() => fs.readdirSync(staging).length === 0, 'staging emptied');
  // The owner's link still works, and none of the broken uploads reached the collection.
  const again = await owner.upload({ file: src, name: 'after.jpg' });
  assert.strictEqual(again.response, 'accept', again.reason);
  for (const name of ['oversent.jpg', 'halfway.jpg', 'vanished.mp4']) assert.ok(!fs.existsSync(path.join(app.collection, name)), name);
});

test('names with quotes, a backslash, a tab, accents, an emoji or stray bytes are fetched and uploaded, checked by digest', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  for (const [rel, size] of NAMED) {
    const r = await owner.fetch(file('col-1', rel));  // the phone checks the bytes against the source
    assert.deepStrictEqual([r.response, r.bytes], ['accept', size], rel);
  }
  // Not UTF-8 on disk: the listing shows U+FFFD, and the file is still served by its id.
  const col = fx.app.readMetadata()['col-1'];
  const raw = col.children.find((c) => c.name === 'raw-\uFFFD\uFFFD.jpg');
  assert.ok(raw, 'the name with stray bytes is listed');
  const rawSource = Buffer.concat([Buffer.from(`${col.path}/raw-`), Buffer.from([0xff, 0xfe]), Buffer.from('.jpg')]);
  const r = await owner.fetch({ fileId: raw.fileId, source: rawSource });
  assert.deepStrictEqual([r.response, r.bytes], ['accept', 3000]);

  const sources = tmpDir('qm-e2e-names-');
  scope.after(() => fs.rmSync(sources, { recursive: true, force: true }));
  for (const name of ['Up "quoted".jpg', 'up\\slash.txt', 'up\ttab.txt', 'upé.jpg', '\u{1F680}.png']) {
    const src = path.join(sources, 'src.bin');
    fs.writeFileSync(src, random(10000));
    const up = await owner.upload({ file: src, name });
    assert.strictEqual(up.response, 'accept', `${name}: ${up.reason}`);
    const landed = path.join(fx.app.collection, name);
    await waitFor(() => fs.existsSync(landed), `${name} in the collection`);
    assert.strictEqual(sha256(landed), sha256(src), name);
  }
});

test('two ranges of one video, a byte and then 4 MiB, complete in the activity log with a progress of 100', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  const big = file('col-1', 'big.dat');
  const first = await owner.stream({ fileId: big.fileId, source: big.source, start: 0, end: 0 });
  assert.strictEqual(first.bytes, 1);
  const second = await owner.stream({ fileId: big.fileId, source: big.source, start: 1, end: 4 * MiB });
  assert.strictEqual(second.bytes, 4 * MiB);
  await owner.streamClose({ fileId: big.fileId });
  await waitFor(() => activity().some((e) => e.fid === big.fileId && e.icon === 'upload-stream' && /^Completed/.test(e.description)),
    'the ranges\' entry completed');
  const done = activity().filter((e) => e.fid === big.fileId && e.icon === 'upload-stream' && /^Completed/.test(e.description)).pop();
  assert.strictEqual(done.progress, 100);
});

test('a homeserver_info offer is answered to the asking device with the host registry', async () => {
  const phone = await phoneOf(OWNER_2);
  const { last_seq: since } = await fx.gw.control({ cmd: 'status' });
  const info = await phone.info(UDID);
  const row = info.rows.find((r) => r.udid === UDID);
  assert.ok(row && row.is_hs === true && row.collection_ids.includes('col-1'), JSON.stringify(info.rows));
  const { frames } = await fx.gw.control({ cmd: 'log', dir: 'in', action: 'relay', udid: UDID, since });
  const answer = frames.find((f) => f.relay && f.relay.session === 'homeserver_info' && f.relay.type === 'answer');
  assert.strictEqual(answer.fields.toudid, OWNER_2.udid);
});

test('usage: a fetch and ranges are reported as upload, an upload as download, a preview not at all; once each, in MB cut to two decimals', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  const before = await account();
  const reports = (await usageReports()).length;
  // 262143 bytes are 0.2499990 MB: "0.24".
  assert.strictEqual((await owner.fetch(file('col-1', 's262143.dat'))).response, 'accept');
  // Two ranges on one channel, 1.5 MiB less a byte in all: one report of "1.49" when the stream closes.
  const big = file('col-1', 'big.dat');
  for (const [start, end] of [[0, MiB - 1], [10 * MiB, 10 * MiB + MiB / 2 - 2]]) {
    assert.strictEqual((await owner.stream({ ...big, start, end })).response, 'accept');
  }
  await owner.streamClose({ fileId: big.fileId });
  const pics = findByPath(fx.app.readMetadata()['col-1'], 'Pics');
  const preview = await owner.thumbnails({ folderId: pics.fileId });
  assert.deepStrictEqual([preview.response, preview.images], ['accept', 1]);
  const up = await owner.upload({ file: file('col-1', 's262143.dat').source, name: 'usage-up.dat' });
  assert.strictEqual(up.response, 'accept', up.reason);

  await waitFor(async () => (await usageReports()).length >= reports + 3, 'the usage reports');
  const rows = (await usageReports()).slice(reports).map((r) => [r.upload, r.download]);
  assert.deepStrictEqual(rows.sort(), [['0', '0.24'], ['0.24', '0'], ['1.49', '0']]);
  // The gateway added them to the account's used volumes.
  const { limits } = await account();
  const grew = (k) => (Number(limits[k]) - Number(before.limits[k])).toFixed(2);
  assert.deepStrictEqual([grew('used_upload_limit'), grew('used_download_limit')], ['1.73', '0.24']);
});

test('a group created after sign-in, and one empty at sign-in: a contact added and the group permitted is admitted at once', async () => {
  const b64 = (s) => Buffer.from(s).toString('base64');
  const notify = (event, fields) => fx.gw.control({ cmd: 'notify', target: UDID, event, fields: { status: 'success', ...fields } });
  const trip = file('col-2', 'trip.jpg');
  assert.strictEqual(outcome(await connect(CARA, 'col-2', 'grp-new')), 'reject:Permission denied', 'before the events');

  await notify('creategroups', { groupid: 'grp-new', groupname: b64('Book club'), mobile: IDENTITY, createdtime: '2026-03-01 09:00:00' });
  for (const [gid, p] of [['grp-new', CARA], ['grp-empty', DEV]]) {
    await notify('addcontactstogroup', { groupid: gid, addedcontacts: who(p),
      participants: { partys: [{ ccode: p.ccode, mobile: p.mobile, joined: '2026-03-01 09:01:00', role: '1' }] } });
  }
  // The collection's permissions as they now stand: grp-1's as before, and the two groups'.
  await notify('setpermission', { collectionid: 'col-2', participants: { partys: ['grp-1', 'grp-new', 'grp-empty'].map((gid) =>
    ({ gid, permission: '1', role: '1', updated: '2026-03-01 09:02:00' })) } });

  for (const [p, gid] of [[CARA, 'grp-new'], [DEV, 'grp-empty'], [BEN, 'grp-1']]) {
    assert.strictEqual(outcome(await connect(p, 'col-2', gid)), 'accept', `${p.udid} ${gid}`);
    const r = await (await phoneOf(p)).fetch({ fileId: trip.fileId, source: trip.source });
    assert.deepStrictEqual([r.response, r.bytes], ['accept', 30000], `${p.udid} ${gid}: ${r.reason}`);
  }
  // Deleted: its members are refused again.
  await notify('deletegroups', { groupid: 'grp-new' });
  assert.strictEqual(outcome(await connect(CARA, 'col-2', 'grp-new')), 'reject:Permission denied', 'after the deletion');
});

test('the node\'s candidates as the phone receives them: no "a=", the answer\'s ufrag, line 0 and the offer\'s media id', async () => {
  const owner = await phoneOf(OWNER);
  const mark = owner.gw.received.length;
  const since = (await fx.gw.control({ cmd: 'status' })).last_seq;
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  const fromNode = () => owner.gw.received.slice(mark).map((m) => m.relay)
    .filter((r) => r && r.from_udid === UDID && r.session === 'peer_connection');
  await waitFor(() => fromNode().some((r) => r.type === 'candidate'), 'a candidate of the node');
  const answer = fromNode().find((r) => r.type === 'answer');
  const ufrag = /a=ice-ufrag:(\S+)\r\n/.exec(answer.data.sdp)[1];
  const { frames } = await fx.gw.control({ cmd: 'log', dir: 'in', action: 'relay', udid: OWNER.udid, since });
  const offer = frames.map((f) => f.relay).find((r) => r && r.session === 'peer_connection' && r.type === 'offer');
  const mid = /a=group:BUNDLE (\S+)/.exec(offer.data.sdp)[1];
  for (const { candidate: c } of fromNode().filter((r) => r.type === 'candidate')) {
    assert.match(c.candidate, /^candidate:/, c.candidate);
    assert.ok(!c.candidate.includes('a='), c.candidate);
    assert.ok(c.candidate.endsWith(` ufrag ${ufrag}`), `${c.candidate} ends with the answer's ufrag ${ufrag}`);
    assert.deepStrictEqual([c.sdpMLineIndex, c.sdpMid], [0, mid], c.candidate);
  }
});

test('media over the signalling channel when the phone asks for it; the next file takes its own channel', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual(outcome(await connect(OWNER, 'col-1')), 'accept');
  for (const [name, viaSignalling] of [['s262145.dat', true], ['one.dat', false], ['s262143.dat', true]]) {
    const r = await owner.fetch({ ...file('col-1', name), viaSignalling });  // size, slices and SHA-256 checked
    assert.deepStrictEqual([r.response, r.bytes], ['accept', fs.statSync(path.join(fx.app.collection, name)).size], `${name} via signalling ${viaSignalling}`);
  }
  assert.strictEqual(logCount('useSignallingChannelForMedia: true'), 2);
});

test('a phone that restarts mid-transfer connects again: its new offer replaces the old peer, and it fetches', async () => {
  const PHONE_3 = { ...OWNER, udid: 'phone-3' };
  const vanishing = PhoneProcess.start(fx.gw, PHONE_3, ['connect', '--collection', 'col-1', 'fetch', '--path', 'big.dat', '--stall-after', String(MiB)]);
  scope.after(() => vanishing.kill());
  await vanishing.wait(/^stalled fetch /, { timeout: 60000 });
  await vanishing.kill();

  const restarted = await phoneOf(PHONE_3);
  assert.strictEqual(outcome(await connect(PHONE_3, 'col-1')), 'accept');
  const f = file('col-1', 's262145.dat');
  const r = await restarted.fetch({ fileId: f.fileId, source: f.source });
  assert.deepStrictEqual([r.response, r.bytes], ['accept', 262145], r.reason);
  assert.strictEqual(logCount(`a new connection from ${IDENTITY}#phone-3 replaces the old one`), 1);
});
