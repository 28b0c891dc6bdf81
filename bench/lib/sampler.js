'use strict';
// The resident memory and open descriptors of a process, sampled every 50 ms on a thread of its
// own (a busy event loop would stretch the period). It resets the kernel's peak (clear_refs 5) at
// the start and reads VmHWM at the end, which catches a peak between two samples.
const { Worker } = require('node:worker_threads');

const SAMPLER = `
const { parentPort, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const { pid, stop } = workerData;
const flag = new Int32Array(stop);
const kib = (key) => { const m = new RegExp('^' + key + ':\\\\s+(\\\\d+) kB', 'm').exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8')); return m ? Number(m[1]) : 0; };
let hwmReset = true;
try { fs.writeFileSync('/proc/' + pid + '/clear_refs', '5'); } catch { hwmReset = false; }
const before = kib('VmRSS');
let rss = before, fds = 0, samples = 0;
parentPort.postMessage({ type: 'started' });
while (Atomics.load(flag, 0) === 0) {
  try {
    rss = Math.max(rss, kib('VmRSS'));
    fds = Math.max(fds, fs.readdirSync('/proc/' + pid + '/fd').length);
    samples++;
  } catch { break; }
  Atomics.wait(flag, 0, 0, 50);
}
let hwm = 0;
try { hwm = hwmReset ? kib('VmHWM') : 0; } catch {}
parentPort.postMessage({ type: 'done', before, rss, fds, hwm, samples });
`;

// Starts sampling pid; the returned function stops it and gives the resident memory when sampling
// began and its peak (KiB), the most descriptors seen and the number of samples.
async function startSampler(pid) {
  const stop = new SharedArrayBuffer(4);
  const worker = new Worker(SAMPLER, { eval: true, workerData: { pid, stop } });
  const done = new Promise((resolve, reject) => {
    worker.on('message', (m) => { if (m.type === 'done') resolve(m); });
    worker.on('error', reject);
  });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return async () => {
    Atomics.store(new Int32Array(stop), 0, 1);
    Atomics.notify(new Int32Array(stop), 0);
    const r = await done;
    await worker.terminate();
    return { beforeKiB: r.before, peakKiB: Math.max(r.rss, r.hwm), fds: r.fds, samples: r.samples };
  };
}

module.exports = { startSampler };
