'use strict';
// Peer file transfer against the real node: stand-in phones of the owner and of contacts fetch and
// upload files over WebRTC data channels; one node and one gateway serve the whole file, and the
// tests run in order (later ones rely on what earlier ones left, such as the usage reports).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startOnline, signedInPhone, releasePhones, makeAppDir, scenarioFor, waitFor, IDENTITY, ACCOUNT, ROOT } = require('./harness');
const { findByPath } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
const msgs = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));

const UDID = 'node-7';
const MiB = 1024 * 1024;
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
const OWNER_2 = { ...OWNER, udid: 'phone-2' };
// Ben has a direct permission on col-1 and belongs to grp-1, which is permitted on col-2 only;
// Dev belongs to grp-2, permitted on col-1; Cara is a contact without any permission.
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
const CARA = { ccode: '44', mobile: '7700900456', udid: 'cara-phone' };
const DEV = { ccode: '44', mobile: '7700900789', udid: 'dev-phone' };
const who = (p) => `+${p.ccode}${p.mobile}`;

const random = (n) => crypto.randomBytes(n);
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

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
      groups: [{ id: 'grp-1', name: 'Family', members: [who(BEN)] }, { id: 'grp-2', name: 'Friends', members: [who(DEV)] }],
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

// A file's listing entry in the node's metadata.json, and its copy on disk.
function file(cid, rel) {
  const col = fx.app.readMetadata()[cid];
  const node = findByPath(col, rel);
  assert.ok(node, `${rel} is in the metadata of ${cid}`);
  return { fileId: node.fileId, md5: node.md5, size: node.size, source: path.join(col.path, rel) };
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
    const r = await owner.fetch({ path: name });  // the phone checks size, slices and SHA-256 against the file
    assert.deepStrictEqual([r.response, r.bytes, r.slices], ['accept', size, Math.max(1, Math.ceil(size / 262144))], name);
    await fx.node.wait(new RegExp(`Sending File \\[${escape(name)}\\], size: \\[${escape(sizeText)}\\]`));
    fetched.push({ name, size, fileId: r.fileId });
  }

  const s = file('col-1', 's262144.dat');
  fs.rmSync(path.join(fx.app.collection, 'gone.dat'));  // after the scan: listed, but gone from disk
  for (const [what, o, expected] of [
    ['an empty file', { path: 'empty.dat' }, 'reject:zerobyte'],
    ['the copy the phone holds', { path: 's262144.dat', md5: s.md5 }, 'nochange'],
    ['a file gone from disk', { path: 'gone.dat', source: null }, 'reject:Unable to locate file'],
  ]) {
    assert.strictEqual(outcome(await owner.fetch(o)), expected, what);
  }
  // A download is sent whatever copy the phone holds.
  const dl = await owner.fetch({ path: 's262144.dat', md5: s.md5, download: true });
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
  const upload = reports.reduce((sum, r) => sum + Number(r.upload), 0);
  const want = fetched.reduce((sum, f) => sum + f.size / MiB, 0);
  assert.ok(Math.abs(upload - want) < 1e-5 * fetched.length, `reported ${upload} MB, sent ${want} MB`);
  assert.ok(reports.every((r) => Number(r.download) === 0), 'nothing was received');
});
