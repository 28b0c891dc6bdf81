'use strict';
// scripts/bench index: a collection of 100,000 files in 1,000 folders, hosted by the Release node
// and synced by the stand-in phone over loopback. Two nodes in turn on the same tree: one with
// its live index, one that watches nothing (QUILLMERE_INDEX_MAX_WATCHES=0) and so scans the
// folder at every ask, as the node did before. For each: an ask with the digest the phone holds
// when nothing changed (median of QM_BENCH_ASKS), and one file rewritten, then an ask with the
// phone's old digest, timed from the change to the answer and to the whole new listing. The
// indexed node's resident memory is taken against the same node serving an empty collection,
// before the change and once the changed listing has gone.
//
// QM_BENCH_FOLDERS and QM_BENCH_FILES (per folder) size the tree, QM_BENCH_ASKS the unchanged
// asks (default 20), QM_BENCH_SETTLE_MS the indexed node's settling delay (default 2000).
const fs = require('node:fs');
const path = require('node:path');

const ROOT = process.env.QM_SOURCE || path.resolve(__dirname, '..', '..');
const harness = require(path.join(ROOT, 'tests', 'e2e', 'harness.js'));
const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
const sessions = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));

const FOLDERS = Number(process.env.QM_BENCH_FOLDERS || 1000);
const FILES = Number(process.env.QM_BENCH_FILES || 100);
const ASKS = Number(process.env.QM_BENCH_ASKS || 20);
const SETTLE_MS = Number(process.env.QM_BENCH_SETTLE_MS || 2000);
const NODE_UDID = 'node-7';
const PHONE = { ccode: harness.ACCOUNT.ccode, mobile: harness.ACCOUNT.mobile, udid: 'phone-1' };
const COLLECTION = 'col-1';
const TIMEOUT_MS = 300000;

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const folderName = (i) => `d${String(i).padStart(4, '0')}`;

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

function makeTree(dir) {
  for (let d = 0; d < FOLDERS; d++) {
    const folder = path.join(dir, folderName(d));
    fs.mkdirSync(folder, { recursive: true });
    for (let f = 0; f < FILES; f++) fs.writeFileSync(path.join(folder, `IMG_${String(f).padStart(4, '0')}.jpg`), 'x');
  }
}

// One "syncmetadata" ask: when its answer came (ms after t0) and, when accepted, when the whole
// listing had come and the listing itself.
async function ask(phone, md5, t0 = now()) {
  const link = phone.requireLink();
  const sig = link.signalling;
  // The session takes each message it waits for: the answer's arrival is noted on its way.
  const nextSignal = sig.nextSignal;
  let answer;
  sig.nextSignal = (match, opts) => nextSignal.call(sig, match, opts).then((m) => {
    if (answer === undefined && m && m.type === 'answer') answer = now() - t0;
    return m;
  });
  try {
    const r = await sessions.syncMetadata(link, { ...phone.common(), md5, timeoutMs: TIMEOUT_MS });
    return { answer, whole: now() - t0, r };
  } finally {
    sig.nextSignal = nextSignal;
  }
}

async function serve(app, gw, env) {
  const node = harness.NodeProcess.start(app, gw, { env });
  await node.wait(/You are Online!!/, { timeout: 60000 });
  const phone = new Phone({ gateway: gw.url, ca: gw.ca, ...PHONE, timeoutMs: TIMEOUT_MS });
  await phone.signIn();
  await phone.connect({ collectionId: COLLECTION, nodeUdid: NODE_UDID, owner: harness.IDENTITY });
  return { node, phone };
}

// Unchanged asks and one changed file, on the node that env makes.
async function measure(app, gw, env, label) {
  const { node, phone } = await serve(app, gw, env);
  try {
    let first;
    await harness.waitFor(async () => {
      first = await ask(phone, '');
      return first.r.response === 'accept' && first.r.files === FOLDERS * FILES;
    }, 'the whole listing', TIMEOUT_MS);
    let md5 = first.r.md5;
    // Until the index watches the collection its answers come from scans: the unchanged ask is
    // timed once they do not (or after 30 s, for the node that scans).
    const until = now() + 30000;
    for (;;) {
      const a = await ask(phone, md5);
      if (a.r.response !== 'reject') md5 = a.r.md5;
      if ((a.r.response === 'reject' && a.answer < 50) || now() > until) break;
      await sleep(200);
    }
    const unchanged = [];
    for (let i = 0; i < ASKS; i++) {
      const a = await ask(phone, md5);
      if (a.r.reason !== 'Metadata uptodate') throw new Error(`${label}: unchanged ask answered ${a.r.response} ${a.r.reason || ''}`);
      unchanged.push(a.answer);
    }
    const rss = rssMiB(node.pid);
    const file = path.join(app.collection, folderName(FOLDERS >> 1), `IMG_${String(FILES >> 1).padStart(4, '0')}.jpg`);
    const text = `changed ${label} ${Date.now()}`;
    const t0 = now();
    fs.writeFileSync(file, text);
    const changed = await ask(phone, md5, t0);
    const listed = changed.r.doc && sessions.findByPath(changed.r.doc, path.relative(app.collection, file));
    if (changed.r.response !== 'accept' || !listed || listed.size !== text.length)
      throw new Error(`${label}: the changed ask did not carry the new listing (${changed.r.response})`);
    await sleep(1000);  // the listing's messages sent, metadata.json written
    const rssAfter = rssMiB(node.pid);
    const result = { unchanged: median(unchanged), answer: changed.answer, whole: changed.whole, rss, rssAfter };
    console.log(`${label}: unchanged ask ${result.unchanged.toFixed(1)} ms (median of ${ASKS}), changed file: ` +
      `answer after ${result.answer.toFixed(0)} ms, whole listing after ${result.whole.toFixed(0)} ms, ` +
      `rss ${rss.toFixed(1)} MiB (${rssAfter.toFixed(1)} MiB after the changed listing)`);
    return result;
  } finally {
    await phone.close();
    await node.stop();
  }
}

(async () => {
  process.env.QM_NODE_BIN = path.join(process.env.QM_BUILD, 'src', 'quillmere-node');
  const app = harness.makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: NODE_UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: {},
  });
  fs.mkdirSync(app.collection, { recursive: true });
  const scenario = harness.scenarioFor(app, { nodes: [{ udid: NODE_UDID, status: 'registered' }] });
  const gw = await harness.Gateway.start({ scenario });
  const indexed = { QUILLMERE_INDEX_SETTLE_MS: String(SETTLE_MS) };
  try {
    // Idle: the indexed node serving the empty collection, after its first scan.
    const idle = await serve(app, gw, indexed);
    await sleep(3000);
    const idleRss = rssMiB(idle.node.pid);
    await idle.phone.close();
    await idle.node.stop();

    const t = now();
    makeTree(app.collection);
    console.log(`tree: ${FOLDERS * FILES} files in ${FOLDERS} folders, made in ${((now() - t) / 1000).toFixed(1)} s; idle rss ${idleRss.toFixed(1)} MiB`);
    const scan = await measure(app, gw, { QUILLMERE_INDEX_MAX_WATCHES: '0' }, 'scan at every ask');
    const index = await measure(app, gw, indexed, 'live index');
    // "changed" is the node's answer to the ask, which says whether a new listing follows: the
    // listing itself (about 20 MB of JSON here) then takes its transfer to the phone and the
    // phone's parse, which the whole-listing figure adds.
    const changed = index.answer - SETTLE_MS;
    const whole = index.whole - SETTLE_MS;
    console.log(`unchanged ask: index/scan ratio ${(index.unchanged / scan.unchanged).toFixed(4)}; changed file: ` +
      `index answer ${changed.toFixed(0)} ms and whole listing ${whole.toFixed(0)} ms past the ${SETTLE_MS} ms settling delay, ` +
      `scan answer ${scan.answer.toFixed(0)} ms and whole listing ${scan.whole.toFixed(0)} ms; ` +
      `rss +${(index.rssAfter - idleRss).toFixed(1)} MiB after the changed listing`);
    console.log(`index: unchanged ${index.unchanged.toFixed(1)} ms, changed ${changed.toFixed(0)} ms, ` +
      `full scan ${scan.whole.toFixed(0)} ms, rss +${(index.rss - idleRss).toFixed(1)} MiB`);
  } finally {
    await gw.stop();
    fs.rmSync(app.dir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
