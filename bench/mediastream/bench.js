'use strict';
// scripts/bench mediastream: the stand-in phone plays a file from the Release node by "mediastream"
// range requests of 1 MiB, one after another on one channel as a player reads ahead, and fetches
// the same file whole; rounds alternate, rates are medians. Both are timed from the phone's first
// request to the last byte, and both hash what arrives, so the ratio is what ranges cost against
// one transfer: a request and its header per MiB.
//
// QM_BENCH_BYTES sets the file size (default 256 MiB), QM_BENCH_ROUNDS the rounds (default 3),
// QM_BENCH_RANGE the range size (default 1 MiB).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = process.env.QM_SOURCE || path.resolve(__dirname, '..', '..');
const harness = require(path.join(ROOT, 'tests', 'e2e', 'harness.js'));
const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
const sessions = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));

const MiB = 1024 * 1024;
const BYTES = Number(process.env.QM_BENCH_BYTES || 256 * MiB);
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS || 3);
const RANGE = Number(process.env.QM_BENCH_RANGE || MiB);
const NODE_UDID = 'node-7';
const PHONE = { ccode: harness.ACCOUNT.ccode, mobile: harness.ACCOUNT.mobile, udid: 'phone-1' };
const COLLECTION = 'col-1';
const FILE_NAME = 'movie.mp4';
const TIMEOUT_MS = 120000;

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const state = { gw: null, node: null, phone: null, dirs: [] };

async function setUp() {
  const app = harness.makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: NODE_UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: {},
  });
  state.dirs.push(app.dir);
  fs.mkdirSync(app.collection, { recursive: true });
  const source = path.join(app.collection, FILE_NAME);
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(source, 'w');
  for (let done = 0; done < BYTES; done += MiB) {
    const buf = crypto.randomBytes(Math.min(MiB, BYTES - done));
    fs.writeSync(fd, buf);
    h.update(buf);
  }
  fs.closeSync(fd);
  const scenario = harness.scenarioFor(app, { nodes: [{ udid: NODE_UDID, status: 'registered' }],
    extra: { limits: { upload_limit: '104857600', download_limit: '104857600' } } });
  state.gw = await harness.Gateway.start({ scenario });
  const args = state.gw.child.spawnargs;
  state.dirs.push(path.dirname(args[args.indexOf('--scenario') + 1]));
  process.env.QM_NODE_BIN = path.join(process.env.QM_BUILD, 'src', 'quillmere-node');
  state.node = harness.NodeProcess.start(app, state.gw);
  await state.node.wait(/You are Online!!/, { timeout: 30000 });
  await harness.waitFor(() => {
    const col = app.readMetadata()[COLLECTION];
    return col && col.md5 && sessions.findByPath(col, FILE_NAME);
  }, 'the node to list the collection', 60000);
  state.phone = new Phone({ gateway: state.gw.url, ca: state.gw.ca, ...PHONE, timeoutMs: TIMEOUT_MS });
  await state.phone.signIn();
  await state.phone.connect({ collectionId: COLLECTION, nodeUdid: NODE_UDID, owner: harness.IDENTITY });
  const sync = await state.phone.sync();
  if (sync.response !== 'accept') throw new Error(`metadata sync: ${sync.response} ${sync.reason || ''}`);
  return { fileId: sessions.findByPath(sync.doc, FILE_NAME).fileId, sha256: h.digest('hex') };
}

async function fetchRound(fx) {
  const t0 = now();
  const r = await state.phone.fetch({ fileId: fx.fileId });
  const ms = now() - t0;
  if (r.response !== 'accept' || r.sha256 !== fx.sha256) throw new Error(`fetch: ${r.response} ${r.reason || ''} ${r.sha256}`);
  return BYTES / 1e6 / (ms / 1000);
}

async function playRound(fx) {
  const t0 = now();
  const r = await state.phone.play({ fileId: fx.fileId, rangeSize: RANGE, order: 'sequential' });
  const ms = now() - t0;
  if (r.response !== 'accept' || r.sha256 !== fx.sha256) throw new Error(`play: ${r.response} ${r.reason || ''} ${r.sha256}`);
  return { rate: BYTES / 1e6 / (ms / 1000), perRange: ms / r.ranges };
}

async function cleanUp() {
  if (state.phone) await state.phone.close().catch(() => {});
  if (state.node) await state.node.stop().catch(() => {});
  if (state.gw) await state.gw.stop().catch(() => {});
  for (const dir of state.dirs) fs.rmSync(dir, { recursive: true, force: true });
  harness.releasePhones();
}

(async () => {
  const fx = await setUp();
  console.log(`mediastream: a ${(BYTES / MiB).toFixed(0)} MiB file over loopback, played by ${(RANGE / MiB).toFixed(2)} MiB ranges `
    + `on one channel and fetched whole, ${ROUNDS} rounds alternating`);
  const fetches = [];
  const plays = [];
  for (let i = 1; i <= ROUNDS; i++) {
    const play = await playRound(fx);
    const fetch = await fetchRound(fx);
    plays.push(play);
    fetches.push(fetch);
    console.log(`round ${i}: ranges ${play.rate.toFixed(1)} MB/s (${play.perRange.toFixed(1)} ms a range), whole file ${fetch.toFixed(1)} MB/s`);
  }
  const p = median(plays.map((x) => x.rate));
  const f = median(fetches);
  console.log(`median: ranges ${p.toFixed(1)} MB/s, ${median(plays.map((x) => x.perRange)).toFixed(1)} ms a range; whole file ${f.toFixed(1)} MB/s`);
  console.log(`mediastream/fetch ratio: ${(p / f).toFixed(2)}`);
})().then(() => cleanUp(), async (e) => {
  console.error(`mediastream: ${e.stack || e}`);
  await cleanUp();
  process.exitCode = 1;
});
