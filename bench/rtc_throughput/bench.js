// Runs the four transfers side by side and prints rates, the rtc sender's memory growth and the
// rtc/libdatachannel ratio. argv[2]: the rtc peer binary. QM_BENCH_BYTES overrides the size.
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const rtcPeer = process.argv[2];
const ndcPeer = path.join(__dirname, 'ndc_peer.js');
const BYTES = Number(process.env.QM_BENCH_BYTES || 1 << 30);
const SIZE = 262144;

function start(kind) {
  const child = kind === 'rtc'
    ? spawn(rtcPeer, [], { stdio: ['pipe', 'pipe', 'inherit'] })
    : spawn(process.execPath, [ndcPeer], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiters = [];
  const handlers = {};
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const e = JSON.parse(line);
    if (process.env.QM_BENCH_DEBUG) console.error(kind, e.type);
    if (handlers[e.type]) handlers[e.type](e);
    for (let i = 0; i < waiters.length; i++) {
      if (waiters[i].type === e.type) {
        waiters.splice(i, 1)[0].resolve(e);
        break;
      }
    }
  });
  return {
    child,
    on: (type, f) => { handlers[type] = f; },
    send: (o) => child.stdin.write(JSON.stringify(o) + '\n'),
    wait: (type, ms = 120000) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(kind + ': no ' + type + ' event')), ms);
      waiters.push({ type, resolve: (e) => { clearTimeout(timer); resolve(e); } });
    }),
  };
}

async function transfer(senderKind, receiverKind) {
  const s = start(senderKind);
  const r = start(receiverKind);
  s.on('description', (e) => r.send({ cmd: 'remote', sdp: e.sdp, descType: e.descType }));
  r.on('description', (e) => s.send({ cmd: 'remote', sdp: e.sdp, descType: e.descType }));
  s.on('candidate', (e) => r.send({ cmd: 'candidate', candidate: e.candidate, mid: e.mid }));
  r.on('candidate', (e) => s.send({ cmd: 'candidate', candidate: e.candidate, mid: e.mid }));
  const opened = Promise.all([s.wait('open'), r.wait('open')]);
  s.send({ cmd: 'init', role: 'offer' });
  r.send({ cmd: 'init', role: 'answer' });
  await opened;
  s.send({ cmd: 'rss' });
  const before = await s.wait('rss');
  r.send({ cmd: 'expect', bytes: BYTES });
  const done = r.wait('done', 600000);
  const t0 = process.hrtime.bigint();
  s.send({ cmd: 'send', bytes: BYTES, size: SIZE });
  await done;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  s.send({ cmd: 'rss' });
  const after = await s.wait('rss');
  for (const p of [s, r]) {
    p.send({ cmd: 'exit' });
    p.child.stdin.end();
  }
  await Promise.all([s, r].map((p) => new Promise((res) => p.child.on('exit', res))));
  return { rate: BYTES / 1e6 / seconds, growthMiB: (after.hwmKiB - before.rssKiB) / 1024 };
}

const only = process.env.QM_BENCH_ONLY; // "rtc-rtc", "ndc-ndc", "rtc-ndc" or "ndc-rtc", for investigation
if (only) {
  const [from, to] = only.split('-');
  transfer(from, to).then((r) => console.log(`${only}: ${r.rate.toFixed(1)} MB/s, sender RSS growth ${r.growthMiB.toFixed(1)} MiB`),
    (e) => { console.error(e.message); process.exit(1); });
} else (async () => {
  const mib = (BYTES / (1 << 20)).toFixed(0);
  console.log(`rtc_throughput: ${mib} MiB in ${SIZE}-byte messages over loopback, senders paced on bufferedAmount`);
  const a = await transfer('rtc', 'rtc');
  console.log(`(a) rtc -> rtc:                          ${a.rate.toFixed(1)} MB/s`);
  const b = await transfer('ndc', 'ndc');
  console.log(`(b) libdatachannel -> libdatachannel:    ${b.rate.toFixed(1)} MB/s`);
  const c = await transfer('rtc', 'ndc');
  console.log(`(c) rtc -> libdatachannel:               ${c.rate.toFixed(1)} MB/s`);
  // Upload into the node: a phone's stack sending, rtc receiving and acknowledging.
  const d = await transfer('ndc', 'rtc');
  console.log(`(d) libdatachannel -> rtc (upload):      ${d.rate.toFixed(1)} MB/s`);
  console.log(`rtc sender peak RSS growth: ${Math.max(a.growthMiB, c.growthMiB).toFixed(1)} MiB (target <= 32 MiB)`);
  console.log(`rtc/libdatachannel ratio: ${(a.rate / b.rate).toFixed(2)}`);
  console.log(`upload (d)/(b) ratio: ${(d.rate / b.rate).toFixed(2)}`);
})().catch((e) => {
  console.error('rtc_throughput failed: ' + e.message);
  process.exit(1);
});
