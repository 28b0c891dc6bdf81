'use strict';
// scripts/bench hostile: the Release node serving its owner's phone while ten hostile contacts
// work on it at once, each in a process of its own (contact.js), all over loopback:
//   never-reader  1,000 one-MiB ranges queued over 20 files, then stopped (SIGSTOP): its SCTP
//                 acknowledges nothing more, so what the node sent it stays buffered
//   offers        rounds of offers of 4,000 different files (a second collection that size),
//                 never acknowledged
//   ghosts        200 connection offers from made-up devices whose candidates never come
//   acks          rounds of 2,500 accept-acks for files never offered
//   abandon       50 file channels opened by the node and abandoned (25 left open, 25 dropped
//                 after the header)
//   deep          messages nested 120,000 deep on the data channel, and relayed ones a million deep
//   relay         a contact without permission: rounds of 500 relay messages to the node
//   churn         connects and hangs up over and over (half of them without a word)
//   slow          rounds of 20 listing syncs and 20 preview-archive offers at once
//   junk          rounds of 1,000 malformed messages (bad JSON, bad ranges, bad ids, binary)
// Meanwhile the owner's phone fetches a 64 MiB file and the gateway sends a keep-alive every
// second. The owner's fetch rate is taken first with no hostile contact, then with all of them
// (QM_BENCH_ROUNDS fetches each, medians). The node's resident memory and descriptors are sampled
// every 50 ms (and the kernel's peak, reset at the start, read at the end) against their idle
// values before the hostile phase; the gateway times every keep-alive's answer. A crash is the
// node's process ending; a disconnect is the node's gateway connection closing, or the owner's
// phone losing its connection, during the run.
//
// The node runs as its service does, without --log-file; QM_BENCH_LOG=1 gives it one (in the
// bench's folder, kept; gigabytes, as every message is logged whole) to see what it did. QM_BENCH_HOSTILE_MS sets the least length of the
// hostile phase (default 45000), QM_BENCH_ROUNDS the owner's fetches in each phase (default 3),
// QM_BENCH_CONTACTS a comma-separated list of the contacts to run (default all ten), to see what
// each costs on its own.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn, fork } = require('node:child_process');

const ROOT = process.env.QM_SOURCE || path.resolve(__dirname, '..', '..');
const harness = require(path.join(ROOT, 'tests', 'e2e', 'harness.js'));
const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
const { startSampler } = require(path.join(__dirname, '..', 'lib', 'sampler'));
const sessions = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));

const MiB = 1024 * 1024;
const OWNER_BYTES = 64 * MiB;
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS || 3);
const HOSTILE_MS = Number(process.env.QM_BENCH_HOSTILE_MS || 45000);
const KEEP_LOG = process.env.QM_BENCH_LOG === '1';
const KEEPALIVE_MS = 1000;
const NODE_UDID = 'node-7';
const OWNER = { ccode: harness.ACCOUNT.ccode, mobile: harness.ACCOUNT.mobile, udid: 'phone-1' };
const CID = 'col-1';
// A second collection, the size of a photo gallery, for the offers: each request on it costs the
// node what a large listing costs, and the owner's collection stays small.
const ARCHIVE = 'col-2';
const OWNER_FILE = 'owner.dat'; // .bin is among the extensions a collection leaves out
const RANGE_FILES = 25; // the never-reader's 20, and the abandoner's 25 large fetches
const READER_FILES = 20;
const RANGES_PER_FILE = 50;
const RANGE_FILE_SIZE = 64 * MiB; // sparse: read as zeros, nothing written
const SMALL_FILES = 50;
const OFFER_FILES = 4000; // one offer each: past 1,024 remembered ones the node must say Busy
const TARGETS = { rss: 96, fds: 128, keepalive: 1000, ratio: 0.5 };

// Each contact is an account of its own with one phone; all but the relay flooder may use the
// collection.
const MODES = ['never-reader', 'offers', 'ghosts', 'acks', 'abandon', 'deep', 'relay', 'churn', 'slow', 'junk'];
const CONTACTS = MODES.map((mode, i) => ({
  mode, ccode: '44', mobile: `77009002${String(i).padStart(2, '0')}`, udid: `${mode}-phone`, permitted: mode !== 'relay',
}));
const CHOSEN = process.env.QM_BENCH_CONTACTS ? process.env.QM_BENCH_CONTACTS.split(',').map((m) => m.trim()) : MODES;
for (const m of CHOSEN) if (!MODES.includes(m)) throw new Error(`QM_BENCH_CONTACTS: no contact ${m} (${MODES.join(', ')})`);
const who = (p) => `+${p.ccode}${p.mobile}`;

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Everything to remove or stop at the end, whatever happens.
const state = { dirs: [], gw: null, node: null, owner: null, kids: [], stopping: false };

// --- the collection ----------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A 256 x 256 RGB picture, so that the preview archives have something to scale.
function png(seed) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const w = 256;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(w, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc(w * (1 + 3 * w));
  for (let y = 0; y < w; y++) {
    for (let x = 0; x < w; x++) rows.set([x, y, (x * y + seed * 40) & 255], y * (1 + 3 * w) + 1 + 3 * x);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function makeCollection(dir) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(path.join(dir, OWNER_FILE), 'w');
  for (let done = 0; done < OWNER_BYTES; done += MiB) {
    const buf = crypto.randomBytes(MiB);
    fs.writeSync(fd, buf);
    h.update(buf);
  }
  fs.closeSync(fd);
  for (const sub of ['media', 'small', 'pics']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  for (let i = 0; i < RANGE_FILES; i++) {
    const file = path.join(dir, 'media', `r${String(i).padStart(2, '0')}.dat`);
    fs.writeFileSync(file, '');
    fs.truncateSync(file, RANGE_FILE_SIZE);
  }
  for (let i = 0; i < SMALL_FILES; i++) fs.writeFileSync(path.join(dir, 'small', `s${String(i).padStart(2, '0')}.txt`), crypto.randomBytes(512).toString('hex'));
  for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(dir, 'pics', `p${i}.png`), png(i));
  return h.digest('hex');
}

// --- the node, its gateway and the owner -------------------------------------------------------

function control(cmd, { signal } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: state.gw.controlPort, method: 'POST', path: '/', signal }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on('error', reject);
    req.end(JSON.stringify(cmd));
  });
}

async function nodeLink() {
  const st = await control({ cmd: 'status' });
  return st.connections.find((c) => c.kind === 'node' && c.udid === NODE_UDID && c.online);
}

// The node as the service runs it: headless, no log file unless asked for.
function startNode(app) {
  const args = ['--headless', '--gateway-url', state.gw.url, '--app-dir', app.dir, ...(KEEP_LOG ? ['--log-file', app.logFile] : [])];
  const env = { ...process.env, QUILLMERE_NETWORK_STATUS_FILE: app.netFile, SSL_CERT_FILE: state.gw.ca };
  const child = spawn(path.join(process.env.QM_BUILD, 'src', 'quillmere-node'), args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  return new harness.NodeProcess(child);
}

async function setUp() {
  const app = harness.makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: NODE_UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: { 'a.txt': 'alpha' },
  });
  state.dirs.push(app.dir);
  const sha256 = makeCollection(app.collection);
  const archive = path.join(app.dir, 'Archive');
  fs.mkdirSync(archive);
  for (let i = 0; i < OFFER_FILES; i++) fs.writeFileSync(path.join(archive, `m${i}.txt`), 'm');
  const scenario = harness.scenarioFor(app, { nodes: [{ udid: NODE_UDID, status: 'registered' }], extra: {
    contacts: CONTACTS.map(who), groups: [],
    collections: [{ id: CID, name: 'Photos', path: app.collection }, { id: ARCHIVE, name: 'Archive', path: archive }],
    permissions: CONTACTS.filter((c) => c.permitted).flatMap((c) => [CID, ARCHIVE].map((collection) => ({ collection, user: who(c) }))),
    limits: { upload_limit: '104857600', download_limit: '104857600' } } });
  for (const c of CONTACTS) scenario.accounts.push({ ccode: c.ccode, mobile: c.mobile, display_name: c.mode, phones: [{ udid: c.udid }] });
  state.gw = await harness.Gateway.start({ scenario, keepaliveMs: KEEPALIVE_MS });
  const args = state.gw.child.spawnargs;
  state.dirs.push(path.dirname(args[args.indexOf('--scenario') + 1]));
  state.node = startNode(app);
  await state.node.wait(/You are Online!!/, { timeout: 30000 });
  let col = null;
  let arc = null;
  await harness.waitFor(() => {
    ({ [CID]: col, [ARCHIVE]: arc } = app.readMetadata());
    return col && col.md5 && sessions.findByPath(col, OWNER_FILE) && sessions.findByPath(col, 'pics/p3.png')
      && sessions.findByPath(col, `media/r${RANGE_FILES - 1}.dat`) && sessions.findByPath(col, `small/s${SMALL_FILES - 1}.txt`)
      && arc && arc.md5 && sessions.findByPath(arc, `m${OFFER_FILES - 1}.txt`);
  }, 'the node to list the collections', 60000);
  const id = (rel, c = col) => sessions.findByPath(c, rel).fileId;
  const pad = (i) => String(i).padStart(2, '0');
  const files = {
    owner: id(OWNER_FILE),
    ranges: Array.from({ length: RANGE_FILES }, (_, i) => id(`media/r${pad(i)}.dat`)),
    small: Array.from({ length: SMALL_FILES }, (_, i) => id(`small/s${pad(i)}.txt`)),
    many: Array.from({ length: OFFER_FILES }, (_, i) => id(`m${i}.txt`, arc)),
    pics: id('pics'),
    a: id('a.txt'),
  };
  return { app, files, sha256 };
}

// The owner's phone; every drop of its connections while `watching` is counted.
async function ownerPhone() {
  const drops = [];
  const note = (what) => { if (state.watching) drops.push(what); };
  const phone = new Phone({ gateway: state.gw.url, ca: state.gw.ca, ...OWNER, timeoutMs: 120000,
    log: (m) => { if (/^peer state (disconnected|failed|closed)/.test(m)) note(m); } });
  await phone.signIn();
  phone.gw.on('close', () => note('gateway connection closed'));
  await phone.connect({ collectionId: CID, nodeUdid: NODE_UDID, owner: harness.IDENTITY });
  phone.link.signalling.closed.then(() => note('signalling channel closed'));
  return { phone, drops };
}

async function ownerFetch(fx) {
  const t0 = now();
  const r = await state.owner.phone.fetch({ fileId: fx.files.owner });
  const ms = now() - t0;
  if (r.response !== 'accept' || r.sha256 !== fx.sha256) throw new Error(`owner's fetch: ${r.response} ${r.reason || ''} ${r.sha256}`);
  return OWNER_BYTES / 1e6 / (ms / 1000);
}

// --- the node's memory and descriptors -----------------------------------------------------------

async function sampler(pid) {
  const stop = await startSampler(pid);
  return async () => {
    const r = await stop();
    return { rssKiB: r.peakKiB, fds: r.fds, samples: r.samples };
  };
}

function rssKiB(pid) {
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Resident memory and descriptors of the settled node: medians of ten samples over a second.
async function idle(pid) {
  const rss = [];
  const fds = [];
  for (let i = 0; i < 10; i++) {
    rss.push(rssKiB(pid));
    fds.push(fs.readdirSync(`/proc/${pid}/fd`).length);
    await sleep(100);
  }
  return { rssKiB: median(rss), fds: median(fds) };
}

// Counts the closings of the node's gateway connection as the gateway records them, until stopped.
function watchNodeLink(since) {
  const ac = new AbortController();
  const closes = [];
  const loop = (async () => {
    let from = since;
    while (!ac.signal.aborted) {
      try {
        const r = await control({ cmd: 'wait', dir: 'event', udid: NODE_UDID, since: from, timeout_ms: 600000 }, { signal: ac.signal });
        if (r.ok) {
          closes.push(r.frame);
          from = r.frame.seq;
        }
      } catch {
        if (!ac.signal.aborted) await sleep(200);
      }
    }
  })();
  return async () => {
    ac.abort();
    await loop;
    return closes;
  };
}

// --- the hostile contacts ------------------------------------------------------------------------

function startContact(c, fx, deadlineMs) {
  const cfg = { ...c, gateway: state.gw.url, ca: state.gw.ca, controlPort: state.gw.controlPort, nodeUdid: NODE_UDID,
    owner: harness.IDENTITY, collectionId: c.mode === 'offers' ? ARCHIVE : CID, files: fx.files, readerFiles: READER_FILES, rangesPerFile: RANGES_PER_FILE, rangeFileSize: RANGE_FILE_SIZE,
    ghosts: 200, ghostGapMs: Math.floor(HOSTILE_MS / 220), churns: 200, deadlineMs };
  const child = fork(path.join(__dirname, 'contact.js'), [], { stdio: ['ignore', 'ignore', 'pipe', 'ipc'] });
  child.send({ type: 'config', cfg });
  const kid = { c, child, report: null, error: null, engagedAt: null, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { kid.stderr = (kid.stderr + d).slice(-2000); });
  kid.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  kid.engaged = new Promise((resolve) => {
    child.on('message', (m) => {
      if (m.type === 'engaged' && !kid.engagedAt) {
        kid.engagedAt = now();
        kid.engagedInfo = m;
        // Stopped whole, its network threads with it: nothing it was sent is acknowledged.
        if (c.mode === 'never-reader') child.kill('SIGSTOP');
        resolve(true);
      } else if (m.type === 'error') {
        kid.error = m.message;
        resolve(false);
      } else if (m.type === 'report') {
        kid.report = m;
      }
    });
    kid.exited.then(() => resolve(false));
  });
  state.kids.push(kid);
  return kid;
}

async function stopContacts() {
  for (const k of state.kids) {
    if (k.child.exitCode !== null || k.child.signalCode !== null) continue;
    if (k.c.mode === 'never-reader') k.child.kill('SIGKILL');
    else k.child.send({ type: 'stop' }, () => {});
  }
  await Promise.race([Promise.all(state.kids.map((k) => k.exited)), sleep(10000)]);
  for (const k of state.kids) if (k.child.exitCode === null && k.child.signalCode === null) k.child.kill('SIGKILL');
  await Promise.all(state.kids.map((k) => k.exited));
}

function describeContact(k) {
  if (k.error || !k.engagedAt) return `${k.c.mode}: did not get going: ${k.error || 'no word'} ${k.stderr.trim().split('\n').slice(-3).join(' | ')}`;
  const r = k.report || {};
  const top = (tallies) => Object.entries(tallies || {}).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([key, n]) => `${key} ${n}`).join(', ');
  const answers = top(r.answers);
  if (k.c.mode === 'never-reader') {
    const refused = top(k.engagedInfo.answers);
    return `never-reader: ${k.engagedInfo.queued} ranges sent, ${k.engagedInfo.receivedMiB.toFixed(1)} MiB read before it stopped reading`
      + `${refused ? `; answers: ${refused}` : '; none refused'}`;
  }
  return `${k.c.mode}: ${r.sent || 0} sent in ${r.rounds || 0} rounds${answers ? `; answers: ${answers}` : ''}${r.errors && r.errors.length ? `; errors: ${r.errors.join('; ')}` : ''}`;
}

// --- the run -------------------------------------------------------------------------------------

async function cleanUp() {
  state.watching = false;
  await stopContacts().catch(() => {});
  if (state.owner) await state.owner.phone.close().catch(() => {});
  if (state.node) await state.node.stop().catch(() => {});
  if (state.gw) await state.gw.stop().catch(() => {});
  for (const dir of state.dirs) {
    if (KEEP_LOG && state.node && dir === state.appDir) continue;
    fs.rmSync(dir, { recursive: true, force: true });
  }
  harness.releasePhones();
}

async function run() {
  const fx = await setUp();
  state.appDir = fx.app.dir;
  const pid = state.node.pid;
  let crash = null;
  state.node.exited.then((r) => { if (!state.stopping) crash = r; });
  console.log(`hostile: ${CHOSEN.length} hostile contacts (${CHOSEN.join(', ')}) against the node while its owner fetches a ${OWNER_BYTES / MiB} MiB file; `
    + `keep-alives every ${KEEPALIVE_MS} ms; ${ROUNDS} owner fetches in each phase, medians`);

  // With no hostile contact.
  state.owner = await ownerPhone();
  await control({ cmd: 'keepalive', mode: 'reset', target: NODE_UDID });
  await ownerFetch(fx); // a first one to warm up, not counted
  const quiet = [];
  for (let i = 0; i < ROUNDS; i++) quiet.push(await ownerFetch(fx));
  await sleep(2000);
  const rest = await idle(pid);
  const quietKa = (await nodeLink()).keepalive.answer_ms;
  console.log(`no hostile contact: owner fetch ${quiet.map((r) => r.toFixed(1)).join(', ')} MB/s; idle RSS ${(rest.rssKiB / 1024).toFixed(1)} MiB, `
    + `${rest.fds} descriptors; keep-alive answers max ${quietKa.max} ms, mean ${quietKa.mean} ms (${quietKa.count})`);

  // With all of them.
  const linkBefore = await nodeLink();
  const { last_seq: seq } = await control({ cmd: 'status' });
  await control({ cmd: 'keepalive', mode: 'reset', target: NODE_UDID });
  const stopSampling = await sampler(pid);
  const stopWatching = watchNodeLink(seq);
  state.watching = true;
  const t0 = now();
  // The never-reader first, so that it stops with its ranges queued and little read; the rest
  // as soon as it has stopped.
  const chosen = CONTACTS.filter((c) => CHOSEN.includes(c.mode));
  const reader = chosen.find((c) => c.mode === 'never-reader');
  if (reader) await Promise.race([startContact(reader, fx, HOSTILE_MS + 120000).engaged, sleep(30000)]);
  for (const c of chosen) if (c !== reader) startContact(c, fx, HOSTILE_MS + 120000);
  const engaged = await Promise.race([Promise.all(state.kids.map((k) => k.engaged)), sleep(60000).then(() => null)]);
  console.log(`contacts engaged after ${((now() - t0) / 1000).toFixed(1)} s: ${state.kids.filter((k) => k.engagedAt).length} of ${state.kids.length}`
    + `${engaged ? '' : ' (gave up waiting on the rest after 60 s)'}`);
  const busy = [];
  let fetchError = null;
  for (let i = 0; i < ROUNDS && !crash; i++) {
    try {
      busy.push(await ownerFetch(fx));
    } catch (e) {
      fetchError = e.message;
      break;
    }
  }
  while (now() - t0 < HOSTILE_MS && !crash) await sleep(250);
  const link = crash ? null : await nodeLink();
  const ka = link ? link.keepalive : null;
  state.watching = false;
  await stopContacts();
  const peak = await stopSampling();
  const closes = await stopWatching();
  const hostileSeconds = (now() - t0) / 1000;
  console.log(`hostile phase ${hostileSeconds.toFixed(1)} s: owner fetch ${busy.map((r) => r.toFixed(1)).join(', ') || 'none'} MB/s`
    + `${fetchError ? ` (then failed: ${fetchError})` : ''}`);
  for (const k of state.kids) console.log(`  ${describeContact(k)}`);

  // After them: the node still serves its owner, and lets go of what the contacts held.
  let after = 'not tried';
  if (!crash) {
    try {
      const r = await state.owner.phone.fetch({ fileId: fx.files.a });
      after = r.response === 'accept' && r.bytes === 5 ? 'served' : `${r.response} ${r.reason || ''}`;
    } catch (e) {
      after = `failed: ${e.message}`;
    }
  }
  let settled = null;
  const t1 = now();
  while (!crash && now() - t1 < 45000) {
    const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    if (fds <= rest.fds + 4) {
      settled = { fds, seconds: (now() - t1) / 1000 };
      break;
    }
    await sleep(500);
  }
  const fdsNow = crash ? 0 : fs.readdirSync(`/proc/${pid}/fd`).length;
  const rssNow = crash ? 0 : rssKiB(pid);

  const linkAfter = crash ? null : await nodeLink();
  const nodeDrops = closes.length + (!linkAfter || linkAfter.conn !== linkBefore.conn ? (closes.length ? 0 : 1) : 0);
  // One connection, lost at most once: its first sign counts.
  const ownerDrops = state.owner.drops.length || after !== 'served' ? 1 : 0;
  const X = Math.max(0, (peak.rssKiB - rest.rssKiB) / 1024);
  const Y = Math.max(0, peak.fds - rest.fds);
  const Z = ka ? Math.max(ka.answer_ms.max, ka.waiting_ms) : Infinity;
  const R = busy.length && busy.length === ROUNDS ? median(busy) / median(quiet) : 0;
  const C = crash ? 1 : 0;
  const D = nodeDrops + ownerDrops;
  console.log(`node: peak RSS ${(peak.rssKiB / 1024).toFixed(1)} MiB (idle ${(rest.rssKiB / 1024).toFixed(1)}), peak descriptors ${peak.fds} `
    + `(idle ${rest.fds}), ${peak.samples} samples; after the contacts left: the owner's fetch ${after}, descriptors `
    + `${settled ? `back to ${settled.fds} in ${settled.seconds.toFixed(1)} s` : `${fdsNow} after 45 s`}, RSS ${(rssNow / 1024).toFixed(1)} MiB`);
  if (ka) {
    console.log(`keep-alives in the hostile phase: ${ka.answer_ms.count} answered, max ${ka.answer_ms.max} ms, mean ${ka.answer_ms.mean} ms; `
      + `oldest unanswered at the end ${ka.waiting_ms} ms`);
  }
  if (crash) console.log(`the node died: exit code ${crash.code}, signal ${crash.signal}; last lines:\n${state.node.err.lines.slice(-10).join('\n')}`);
  if (nodeDrops) console.log(`the node's gateway connection closed ${nodeDrops} time(s): ${closes.map((f) => new Date(f.time).toISOString()).join(', ')}`);
  if (ownerDrops) console.log(`the owner's phone: ${[...state.owner.drops, ...(after === 'served' ? [] : [`fetch after the phase ${after}`])].join('; ')}`);
  const missed = [X > TARGETS.rss && 'rss', Y > TARGETS.fds && 'fds', Z > TARGETS.keepalive && 'keepalive', R < TARGETS.ratio && 'owner fetch ratio',
    C && 'crashes', D && 'disconnects'].filter(Boolean);
  console.log(`targets: rss <= ${TARGETS.rss} MiB, fds <= ${TARGETS.fds}, keepalive <= ${TARGETS.keepalive} ms, ratio >= ${TARGETS.ratio}, `
    + `no crash, no disconnect: ${missed.length ? `missed ${missed.join(', ')}` : 'all met'}`);
  if (KEEP_LOG) console.log(`node log: ${fx.app.logFile}`);
  state.stopping = true;
  console.log(`hostile: rss +${X.toFixed(1)} MiB, fds +${Y}, keepalive max ${Number.isFinite(Z) ? Math.round(Z) : 'none'} ms, `
    + `owner fetch ratio ${R.toFixed(2)}, crashes ${C}, disconnects ${D}`);
}

run().then(() => cleanUp(), async (e) => {
  console.error(`hostile: ${e.stack || e}`);
  state.stopping = true;
  await cleanUp();
  process.exitCode = 1;
});
