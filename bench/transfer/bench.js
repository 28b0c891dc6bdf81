'use strict';
// scripts/bench transfer: a 1 GiB file fetched from the Release node by the stand-in phone through
// the stand-in gateway, and uploaded into it, side by side with libdatachannel (node-datachannel)
// doing the node's job in a process of its own (ndc_node.js). The phone's code is the same for
// both: the fetch is received by sessions.fetchFile (every slice checked and hashed) and the
// upload sent by sessions.uploadFile, so the ratios compare what sits on the node's side. Rounds
// alternate node and reference; rates are medians. The node's resident memory is sampled every
// 50 ms while it sends, and the CPU time of the sending and receiving processes is taken.
//
// QM_BENCH_BYTES sets the file size (default 1 GiB), QM_BENCH_ROUNDS the rounds (default 3),
// QM_BENCH_LOAD a number of busy processes that spin while the rounds run (default 0): a machine
// that other work keeps busy, made the same for every run.
//
// Then the activity log: QM_BENCH_FETCHES small files (default 200, 2 to 6 KB) fetched one after
// another by the stand-in phone from a node started with today's activity log holding 20,000
// entries (a gallery of 10,000 photos synced that day), and from one started with no log, in
// QM_BENCH_ACTIVITY_ROUNDS rounds (default 5) alternating; the ratio of the median times says
// whether an entry costs more on a long day. QM_BENCH_PART=transfer or =activity runs one part.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const ROOT = process.env.QM_SOURCE || path.resolve(__dirname, '..', '..');
const harness = require(path.join(ROOT, 'tests', 'e2e', 'harness.js'));
const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
const { startSampler } = require(path.join(__dirname, '..', 'lib', 'sampler'));
const { PeerLink } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'peer'));
const sessions = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
// The phone's own copy of node-datachannel, so that the reference link is one of its kind.
const ndc = require(require.resolve('node-datachannel', { paths: [path.join(ROOT, 'tools', 'phone', 'lib')] }));

const BYTES = Number(process.env.QM_BENCH_BYTES || 2 ** 30);
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS || 3);
const LOAD = Number(process.env.QM_BENCH_LOAD || 0);
const PART = process.env.QM_BENCH_PART || 'all';
const FETCHES = Number(process.env.QM_BENCH_FETCHES || 200);
const ACTIVITY_ROUNDS = Number(process.env.QM_BENCH_ACTIVITY_ROUNDS || 5);
const LONG_DAY = 20000; // entries: 10,000 photos fetched in a day, a start and a completion each
const NODE_UDID = 'node-7';
const PHONE = { ccode: harness.ACCOUNT.ccode, mobile: harness.ACCOUNT.mobile, udid: 'phone-1' };
const COLLECTION = 'col-1';
const FILE_NAME = 'big.dat'; // .bin is among the extensions a collection leaves out
const TIMEOUT_MS = 120000; // per answer and per slice; the whole transfer gets more (sessions.js)
const MiB = 1024 * 1024;

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const CLK_TCK = 100; // Linux USER_HZ
// CPU seconds (user + system, all threads) a process has used so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Everything to remove at the end, whatever happens.
const state = { dirs: [], gw: null, node: null, phone: null, refs: new Set(), keepLog: null, spinners: [] };

// --- the node's resident memory -----------------------------------------------------------------

async function sampleRss(pid) {
  const stop = await startSampler(pid);
  return async () => {
    const r = await stop();
    return { beforeMiB: r.beforeKiB / 1024, peakMiB: r.peakKiB / 1024, growthMiB: (r.peakKiB - r.beforeKiB) / 1024 };
  };
}

// --- timing one fetch and one upload over a link ------------------------------------------------

// Fetch: from sending the accept-ack to the last byte of the file arriving.
async function timedFetch(link, { collectionId, fileId, sha256 }) {
  let t0 = 0;
  let t1 = 0;
  const send = link.sendSignal;
  link.sendSignal = function sendSignal(msg) {
    if (String(msg.response || '') === 'accept-ack') t0 = now();
    return send.call(this, msg);
  };
  try {
    const r = await sessions.fetchFile(link, { collectionId, gid: '', fileId, timeoutMs: TIMEOUT_MS,
      onProgress: (got, total) => { if (got === total) t1 = now(); } });
    if (r.response !== 'accept') throw new Error(`fetch ended with ${r.response}${r.reason ? ` (${r.reason})` : ''}`);
    if (r.bytes !== BYTES || r.sha256 !== sha256) throw new Error(`fetch delivered ${r.bytes} bytes, sha256 ${r.sha256}, not the file`);
  } finally {
    delete link.sendSignal; // back to PeerLink's own
  }
  return BYTES / 1e6 / ((t1 - t0) / 1000);
}

// Upload: from the accept-ack arriving to the receiver's report that the file is in place.
async function timedUpload(link, { collectionId, file, name }) {
  let t0 = 0;
  let t1 = 0;
  const watch = (it) => {
    if (it.kind !== 'signal') return;
    if (!t0 && String(it.msg.response || '').includes('accept-ack')) t0 = now();
    if (it.msg.session === 'notify' && it.msg.data && it.msg.data.type === 'stats') t1 = now();
  };
  link.signalling.on('item', watch);
  try {
    const r = await sessions.uploadFile(link, { collectionId, gid: '', file, name, timeoutMs: TIMEOUT_MS });
    if (r.response !== 'accept') throw new Error(`upload ended with ${r.response}${r.reason ? ` (${r.reason})` : ''} after ${r.bytes} bytes`);
  } finally {
    link.signalling.off('item', watch);
  }
  return BYTES / 1e6 / ((t1 - t0) / 1000);
}

// --- the node round -----------------------------------------------------------------------------

async function nodeRound(fx, round) {
  const { phone, node } = fx;
  await phone.connect({ collectionId: COLLECTION, nodeUdid: NODE_UDID, owner: harness.IDENTITY });
  try {
    const stopFetch = await sampleRss(node.pid);
    let cpu = cpuSeconds(node.pid);
    let fetchRate;
    let fetchRss;
    try {
      fetchRate = await timedFetch(phone.link, { collectionId: COLLECTION, fileId: fx.fileId, sha256: fx.sha256 });
    } finally {
      fetchRss = await stopFetch();
    }
    const fetchCpu = cpuSeconds(node.pid) - cpu;
    const name = `upload-${round}.dat`;
    const stopUpload = await sampleRss(node.pid);
    cpu = cpuSeconds(node.pid);
    let uploadRate;
    let uploadRss;
    try {
      uploadRate = await timedUpload(phone.link, { collectionId: COLLECTION, file: fx.source, name });
    } finally {
      uploadRss = await stopUpload();
    }
    const uploadCpu = cpuSeconds(node.pid) - cpu;
    fs.rmSync(path.join(fx.app.collection, name), { force: true });
    return { fetchRate, uploadRate, fetchRss, uploadRss, fetchCpu, uploadCpu };
  } finally {
    await phone.disconnect();
  }
}

// --- the reference round ------------------------------------------------------------------------

function startReference(cfg) {
  const child = spawn(process.execPath, [path.join(__dirname, 'ndc_node.js')], { stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, QM_SOURCE: ROOT } });
  state.refs.add(child);
  const exited = new Promise((resolve) => child.on('exit', () => { state.refs.delete(child); resolve(); }));
  const handlers = {};
  const errors = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const e = JSON.parse(line);
    if (e.type === 'error') errors.push(e.message);
    if (handlers[e.type]) handlers[e.type](e);
  });
  const send = (o) => child.stdin.write(`${JSON.stringify(o)}\n`);
  send({ cmd: 'init', ...cfg });
  return { child, exited, errors, send, on: (type, f) => { handlers[type] = f; } };
}

// A PeerLink of the phone on a connection to the reference, made without the gateway: the same
// channels, sessions and file code as on the node's connection.
async function referenceLink(ref) {
  const link = new PeerLink({ gw: { off() {}, on() {} }, nodeUser: '', nodeUdid: 'reference', collectionId: 'ref', timeoutMs: TIMEOUT_MS });
  link.pc = new ndc.PeerConnection(`phone-${PHONE.udid}`, { iceServers: [] });
  link.pc.onLocalDescription((sdp, type) => ref.send({ cmd: 'remote', sdp, descType: type }));
  link.pc.onLocalCandidate((candidate, mid) => ref.send({ cmd: 'candidate', candidate, mid }));
  ref.on('description', (e) => link.pc.setRemoteDescription(e.sdp, e.descType));
  ref.on('candidate', (e) => link.pc.addRemoteCandidate(e.candidate, e.mid || '0'));
  link.signalling = link.openChannel('signalling');
  await Promise.race([link.signalling.opened,
    new Promise((_, reject) => setTimeout(() => reject(new Error('reference: no signalling channel')), 30000).unref())]);
  return link;
}

async function referenceRound(fx, round) {
  const target = path.join(fx.tmp, 'reference-target');
  const staging = path.join(fx.tmp, 'reference-staging');
  fs.mkdirSync(target, { recursive: true });
  fs.mkdirSync(staging, { recursive: true });
  const ref = startReference({ file: fx.source, fileId: 'reference-file', collectionId: 'ref', stagingDir: staging, targetDir: target });
  let link = null;
  try {
    link = await referenceLink(ref);
    const pid = ref.child.pid;
    let cpu = cpuSeconds(pid);
    const fetchRate = await timedFetch(link, { collectionId: 'ref', fileId: 'reference-file', sha256: fx.sha256 });
    const fetchCpu = cpuSeconds(pid) - cpu;
    cpu = cpuSeconds(pid);
    const uploadRate = await timedUpload(link, { collectionId: 'ref', file: fx.source, name: `upload-${round}.dat` });
    const uploadCpu = cpuSeconds(pid) - cpu;
    if (ref.errors.length) throw new Error(`reference: ${ref.errors.join('; ')}`);
    return { fetchRate, uploadRate, fetchCpu, uploadCpu };
  } finally {
    if (link) await link.close().catch(() => {});
    ref.send({ cmd: 'exit' });
    ref.child.stdin.end();
    await Promise.race([ref.exited, new Promise((r) => setTimeout(r, 5000).unref())]);
    if (ref.child.exitCode === null && ref.child.signalCode === null) ref.child.kill('SIGKILL');
    fs.rmSync(target, { recursive: true, force: true });
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

// --- set-up and clean-up ------------------------------------------------------------------------

// Random bytes, written and hashed in 1 MiB pieces.
function writeRandomFile(file, size) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'w');
  try {
    const buf = Buffer.alloc(MiB);
    for (let done = 0; done < size;) {
      const n = Math.min(buf.length, size - done);
      crypto.randomFillSync(buf, 0, n);
      fs.writeSync(fd, buf, 0, n);
      h.update(buf.subarray(0, n));
      done += n;
    }
  } finally {
    fs.closeSync(fd);
  }
  return h.digest('hex');
}

async function setUp() {
  const fx = {};
  fx.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-bench-transfer-'));
  state.dirs.push(fx.tmp);
  fx.app = harness.makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: NODE_UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: {},
  });
  state.dirs.push(fx.app.dir);
  state.keepLog = fx.app.logFile;
  fs.mkdirSync(fx.app.collection, { recursive: true });
  fx.source = path.join(fx.app.collection, FILE_NAME);
  fx.sha256 = writeRandomFile(fx.source, BYTES);

  // Limits well above what the rounds move (the defaults would run out after a few GiB).
  const scenario = harness.scenarioFor(fx.app, { nodes: [{ udid: NODE_UDID, status: 'registered' }],
    extra: { limits: { upload_limit: '104857600', download_limit: '104857600' } } });
  fx.gw = state.gw = await harness.Gateway.start({ scenario });
  const args = fx.gw.child.spawnargs;
  state.dirs.push(path.dirname(args[args.indexOf('--scenario') + 1]));

  process.env.QM_NODE_BIN = path.join(process.env.QM_BUILD, 'src', 'quillmere-node');
  fx.node = state.node = harness.NodeProcess.start(fx.app, fx.gw);
  await fx.node.wait(/You are Online!!/, { timeout: 30000 });
  await harness.waitFor(() => {
    const entry = fx.app.readHost().clients.find((c) => c.udid === NODE_UDID);
    const col = fx.app.readMetadata()[COLLECTION];
    return entry.collection_ids.includes(COLLECTION) && col && col.md5 && sessions.findByPath(col, FILE_NAME);
  }, 'the node to list the collection', 60000);
  const entry = sessions.findByPath(fx.app.readMetadata()[COLLECTION], FILE_NAME);
  if (Number(entry.size) !== BYTES) throw new Error(`the node lists ${FILE_NAME} with ${entry.size} bytes`);
  fx.fileId = entry.fileId;

  fx.phone = state.phone = new Phone({ gateway: fx.gw.url, ca: fx.gw.ca, ...PHONE, timeoutMs: TIMEOUT_MS });
  await fx.phone.signIn();
  return fx;
}

// Stops what a part started; final: the last part, so node-datachannel's threads go too.
async function cleanUp(failed, { final = true } = {}) {
  for (const spinner of state.spinners) spinner.kill('SIGKILL');
  state.spinners = [];
  if (state.phone) await state.phone.close().catch(() => {});
  for (const child of state.refs) child.kill('SIGKILL');
  if (state.node) await state.node.stop().catch(() => {});
  if (state.gw) await state.gw.stop().catch(() => {});
  Object.assign(state, { phone: null, node: null, gw: null });
  if (failed && state.keepLog && fs.existsSync(state.keepLog)) {
    const kept = path.join(os.tmpdir(), 'qm-bench-transfer-node.log');
    fs.copyFileSync(state.keepLog, kept);
    console.error(`transfer: the node's log is kept in ${kept}`);
  }
  for (const dir of state.dirs) fs.rmSync(dir, { recursive: true, force: true });
  state.dirs = [];
  if (final) ndc.cleanup();
}

// --- the activity log on a long day ------------------------------------------------------------

const pad = (n, width) => String(n).padStart(width, '0');
// The day's file as the node names it: the local date.
function dayFileName(d = new Date()) {
  return `FileProgress_${d.getFullYear()}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}.json`;
}

// A day of n entries as the node leaves it after n / 2 fetches of photos: each fetch's start
// (progress 0) and completion (100), with the keys sorted and indented by 2, as the node prints it.
function writeDayLog(file, n) {
  const date = path.basename(file).slice('FileProgress_'.length, -'.json'.length);
  const fpData = [];
  for (let i = 0; i < n; i++) {
    const k = i >> 1;
    const done = i % 2 === 1;
    const at = `${date} ${pad(8 + Math.floor(k / 1200), 2)}:${pad(Math.floor(k / 20) % 60, 2)}:${pad(k % 60, 2)}.${pad(k % 1000, 3)}`;
    const size = `${(1 + (k % 7) * 0.61).toFixed(6)} MB`;
    fpData.push({
      cid: COLLECTION,
      createdAt: at,
      description: done ? `Completed (${size}) at ${at}` : `Starting (${size}) at ${at}`,
      fid: harness.md5(`${harness.IDENTITY}/gallery/IMG_${pad(k, 5)}.jpg`),
      icon: 'download',
      progress: done ? 100 : 0,
      size,
      title: `IMG_${pad(k, 5)}.jpg`,
      updatedAt: at,
      updatedBy: 'node',
      user: harness.IDENTITY,
    });
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ fileName: path.basename(file), fpData }, null, 2));
}

// One node life: started on a log of `entries` entries (none: no file), the phone connects and
// fetches every small file once, one after another, timed from the first offer to the last byte.
async function activityRound(ax, entries) {
  const logFile = path.join(ax.app.userDir, 'ActivityLog', dayFileName());
  fs.rmSync(path.dirname(logFile), { recursive: true, force: true });
  if (entries) writeDayLog(logFile, entries);
  fs.rmSync(ax.app.metadataFile, { force: true }); // each start lists the collection anew
  const node = state.node = harness.NodeProcess.start(ax.app, ax.gw);
  let seconds;
  let code;
  try {
    await node.wait(/You are Online!!/, { timeout: 30000 });
    await harness.waitFor(() => {
      const col = ax.app.readMetadata()[COLLECTION];
      return col && col.md5 && ax.names.every((n) => sessions.findByPath(col, n));
    }, 'the node to list the small files', 60000);
    const col = ax.app.readMetadata()[COLLECTION];
    const targets = ax.names.map((n) => sessions.findByPath(col, n));
    await ax.phone.connect({ collectionId: COLLECTION, nodeUdid: NODE_UDID, owner: harness.IDENTITY });
    try {
      const t0 = now();
      for (const t of targets) {
        const r = await sessions.fetchFile(ax.phone.link, { collectionId: COLLECTION, gid: '', fileId: t.fileId, timeoutMs: TIMEOUT_MS });
        if (r.response !== 'accept' || r.bytes !== Number(t.size)) throw new Error(`fetch of ${t.name} ended with ${r.response} after ${r.bytes} bytes`);
      }
      seconds = (now() - t0) / 1000;
    } finally {
      await ax.phone.disconnect();
    }
  } finally {
    ({ code } = await node.stop());
    state.node = null;
  }
  // Checked here rather than in the finally block, where it would replace the error of a failed run.
  if (code !== 0) throw new Error(`the node exited with ${code}`);
  // The node has written its entries behind the log's existing ones, and the day still reads.
  const after = JSON.parse(fs.readFileSync(logFile, 'utf8')).fpData.length;
  if (after < entries + FETCHES) throw new Error(`the log holds ${after} entries after ${FETCHES} fetches on ${entries}`);
  return { seconds, after };
}

async function activityPart() {
  const collectionFiles = {};
  for (let i = 0; i < FETCHES; i++) collectionFiles[`small/s${pad(i, 4)}.dat`] = crypto.randomBytes(2048 + ((i * 997) % 4096));
  const app = harness.makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: NODE_UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles,
  });
  state.dirs.push(app.dir);
  state.keepLog = app.logFile;
  const scenario = harness.scenarioFor(app, { nodes: [{ udid: NODE_UDID, status: 'registered' }],
    extra: { limits: { upload_limit: '104857600', download_limit: '104857600' } } });
  const gw = state.gw = await harness.Gateway.start({ scenario });
  const args = gw.child.spawnargs;
  state.dirs.push(path.dirname(args[args.indexOf('--scenario') + 1]));
  process.env.QM_NODE_BIN = path.join(process.env.QM_BUILD, 'src', 'quillmere-node');
  const phone = state.phone = new Phone({ gateway: gw.url, ca: gw.ca, ...PHONE, timeoutMs: TIMEOUT_MS });
  await phone.signIn();
  const ax = { app, gw, phone, names: Object.keys(collectionFiles) };

  console.log(`activity log: ${FETCHES} files of 2 to 6 KB fetched one after another, the node started with today's log `
    + `holding ${LONG_DAY} entries or none, ${ACTIVITY_ROUNDS} rounds alternating`);
  if (LOAD > 0) console.log(`  with ${LOAD} busy process(es) spinning beside them`);
  for (let i = 0; i < LOAD; i++) state.spinners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const long = [];
  const none = [];
  for (let i = 1; i <= ACTIVITY_ROUNDS; i++) {
    for (const entries of i % 2 ? [LONG_DAY, 0] : [0, LONG_DAY]) {
      const r = await activityRound(ax, entries);
      (entries ? long : none).push(r.seconds);
      console.log(`round ${i} log of ${String(entries).padStart(5)}: ${r.seconds.toFixed(2)} s, `
        + `${(FETCHES / r.seconds).toFixed(1)} fetches a second; ${r.after} entries after`);
    }
  }
  return { long: median(long), none: median(none) };
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    console.error(`transfer: ${sig}, cleaning up`);
    cleanUp(true).finally(() => process.exit(1));
  });
}

// The 1 GiB fetch and upload against libdatachannel; returns the last line of the output.
async function transferPart() {
  const fx = await setUp();
  const mib = (BYTES / MiB).toFixed(0);
  console.log(`transfer: ${mib} MiB file over loopback in 262144-byte slices, ${ROUNDS} rounds alternating node and reference;`);
  console.log('  fetch: node (quillmere-node --headless) or reference (node-datachannel) sends, the stand-in phone receives;');
  console.log('  upload: the stand-in phone sends, node or reference receives to disk');
  if (LOAD > 0) console.log(`  with ${LOAD} busy process(es) spinning beside them`);
  for (let i = 0; i < LOAD; i++) state.spinners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const node = [];
  const ref = [];
  for (let i = 1; i <= ROUNDS; i++) {
    // Who goes first alternates, so that neither always finds the other's leftovers.
    const order = i % 2 ? ['node', 'reference'] : ['reference', 'node'];
    for (const who of order) {
      if (who === 'node') {
        const r = await nodeRound(fx, i);
        node.push(r);
        console.log(`round ${i} node:      fetch ${r.fetchRate.toFixed(1)} MB/s, CPU ${r.fetchCpu.toFixed(1)} s `
          + `(RSS ${r.fetchRss.beforeMiB.toFixed(1)} -> peak ${r.fetchRss.peakMiB.toFixed(1)} MiB, +${r.fetchRss.growthMiB.toFixed(1)}); `
          + `upload ${r.uploadRate.toFixed(1)} MB/s, CPU ${r.uploadCpu.toFixed(1)} s (RSS +${r.uploadRss.growthMiB.toFixed(1)} MiB)`);
      } else {
        const r = await referenceRound(fx, i);
        ref.push(r);
        console.log(`round ${i} reference: fetch ${r.fetchRate.toFixed(1)} MB/s, CPU ${r.fetchCpu.toFixed(1)} s; `
          + `upload ${r.uploadRate.toFixed(1)} MB/s, CPU ${r.uploadCpu.toFixed(1)} s`);
      }
    }
  }
  const nodeFetch = median(node.map((r) => r.fetchRate));
  const refFetch = median(ref.map((r) => r.fetchRate));
  const nodeUpload = median(node.map((r) => r.uploadRate));
  const refUpload = median(ref.map((r) => r.uploadRate));
  const growth = Math.max(...node.map((r) => r.fetchRss.growthMiB));
  const cpu = (rs, key) => median(rs.map((r) => r[key])).toFixed(1);
  console.log(`fetch (median): node ${nodeFetch.toFixed(1)} MB/s, libdatachannel ${refFetch.toFixed(1)} MB/s; `
    + `sender CPU ${cpu(node, 'fetchCpu')} s against ${cpu(ref, 'fetchCpu')} s`);
  console.log(`upload (median): node ${nodeUpload.toFixed(1)} MB/s, libdatachannel ${refUpload.toFixed(1)} MB/s; `
    + `receiver CPU ${cpu(node, 'uploadCpu')} s against ${cpu(ref, 'uploadCpu')} s`);
  console.log(`upload/libdatachannel ratio: ${(nodeUpload / refUpload).toFixed(2)}`);
  // The growth is the largest of the node's fetches (target <= 32 MiB; the ratios' target >= 1.0).
  return `transfer/libdatachannel ratio: ${(nodeFetch / refFetch).toFixed(2)}, node rss growth: ${growth.toFixed(1)} MiB`;
}

(async () => {
  let last = null;
  if (PART !== 'activity') {
    last = await transferPart();
    await cleanUp(false, { final: PART === 'transfer' });
  }
  if (PART !== 'transfer') {
    const a = await activityPart();
    console.log(`activity log (median): ${FETCHES} fetches in ${a.long.toFixed(2)} s with ${LONG_DAY} entries, ${a.none.toFixed(2)} s with none`);
    // Target <= 1.2: an entry costs the same on a long day. Before the summary's last line.
    console.log(`activity log ${LONG_DAY}/0 ratio: ${(a.long / a.none).toFixed(2)}`);
    await cleanUp(false);
  }
  if (last) console.log(last);
  process.exit(0);
})().catch(async (e) => {
  console.error(`transfer failed: ${e && e.stack ? e.stack : e}`);
  if (state.node) console.error(`node's last lines:\n${state.node.err.lines.slice(-15).join('\n')}`);
  await cleanUp(true).catch(() => {});
  process.exit(1);
});
