'use strict';
// Start-up to "You are Online!!", CPU while online and idle, resident memory, and the shared
// libraries mapped, of the Release node against the stand-in gateway on loopback.
// QM_BENCH_IDLE_SECONDS shortens the idle window.
const fs = require('node:fs');
const path = require('node:path');
const harness = require(path.join(process.env.QM_SOURCE || path.resolve(__dirname, '..', '..'), 'tests', 'e2e', 'harness.js'));
const { Gateway, NodeProcess, makeAppDir, scenarioFor } = harness;

const idleSeconds = Number(process.env.QM_BENCH_IDLE_SECONDS || 300);
const CLK_TCK = 100;  // Linux USER_HZ

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

// Resident memory in MiB: all of it, and its anonymous part (heap, stacks); the rest is pages of
// mapped files, the program's and its shared libraries', which other processes share.
function rssMiB(pid, field = 'VmRSS') {
  const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

// The toolkit's and the media decoders' libraries: a home server without a desktop runs none of
// their code, and the decoders read what peers send.
const TOOLKIT_OR_MEDIA = /\/lib(gtk|gdk|atk|pango|cairo|appindicator|ayatana|notify|vips|av(codec|format|util|filter|device)|sw(scale|resample)|Magick|poppler|heif|tiff|exif|gsf|OpenEXR)[^/]*\.so/;

// The shared libraries the process has mapped, by path.
function mappedLibraries(pid) {
  const libs = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(file)) libs.add(file);
  }
  return [...libs].sort();
}

(async () => {
  if (process.env.QM_BUILD) process.env.QM_NODE_BIN = path.join(process.env.QM_BUILD, 'src', 'quillmere-node');
  const app = makeAppDir({ hostClients: [
    { udid: 'desktop-1', type: 'react-electron' },
    { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [] },
  ] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }] }) });
  try {
    const runs = [];
    for (let i = 0; i < 5; i++) {
      const started = process.hrtime.bigint();
      const node = NodeProcess.start(app, gw, { args: [] });
      await node.wait(/You are Online!!/, { timeout: 20000 });
      runs.push(Number(process.hrtime.bigint() - started) / 1e6);
      if (i < 4) await node.stop();
      else {
        console.log(`start to online, 5 runs (ms): ${runs.map((r) => r.toFixed(0)).join(', ')}`);
        await gw.waitFrame('getcollectionpermissions');
        await new Promise((r) => setTimeout(r, 3000));  // let the first metadata scan finish
        const t0 = cpuTicks(node.pid);
        const s0 = Date.now();
        console.log(`idle for ${idleSeconds} s ...`);
        await new Promise((r) => setTimeout(r, idleSeconds * 1000));
        const secs = (Date.now() - s0) / 1000;
        const cpu = ((cpuTicks(node.pid) - t0) / CLK_TCK / secs) * 100;
        const rss = rssMiB(node.pid);
        console.log(`rss: ${rssMiB(node.pid, 'RssAnon').toFixed(1)} MiB anonymous, ${rssMiB(node.pid, 'RssFile').toFixed(1)} MiB of mapped files`);
        const libs = mappedLibraries(node.pid);
        const heavy = libs.filter((l) => TOOLKIT_OR_MEDIA.test(l));
        if (heavy.length) console.log(`toolkit or media libraries mapped: ${heavy.map((l) => path.basename(l)).join(', ')}`);
        const serverka = (await gw.frames('serverka')).length;
        console.log(`keep-alives answered while idle: ${serverka}`);
        await node.stop();
        runs.sort((a, b) => a - b);
        console.log(`online: ${runs[2].toFixed(0)} ms, idle cpu: ${cpu.toFixed(3)} %, rss: ${rss.toFixed(1)} MiB, ` +
          `libraries: ${libs.length}, toolkit or media mapped: ${heavy.length}`);
      }
    }
  } finally {
    await gw.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
