// scripts/bench wan: data-channel transfers through qm_udp_relay's emulated wide-area paths.
// argv[2]: the rtc peer (rtc_bench_peer), argv[3]: qm_udp_relay. The knobs are listed in ./run.
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const [rtcPeer, relayBin] = process.argv.slice(2);
const ndcPeer = path.join(__dirname, '..', 'rtc_throughput', 'ndc_peer.js');
const env = process.env;
const list = (v, d) => (v || d).split(',').map((s) => s.trim()).filter(Boolean);
const MIB = 1 << 20;
const BYTES = Number(env.QM_WAN_BYTES || 64 * MIB);
const SECONDS = Number(env.QM_WAN_SECONDS || 60);
const ROUNDS = Number(env.QM_WAN_ROUNDS || 3);
const RTTS = list(env.QM_WAN_RTTS, '20,50,100').map(Number);
const LOSSES = list(env.QM_WAN_LOSSES, '0,0.1,1').map(Number);
const RATE = Number(env.QM_WAN_RATE_MBIT || 200);
const QUEUE = Number(env.QM_WAN_QUEUE_BYTES || 1250000);
const SURVIVAL = Number(env.QM_WAN_SURVIVAL ?? 20);
const SURVIVAL_SECONDS = Number(env.QM_WAN_SURVIVAL_SECONDS || 120);
const SURVIVAL_LOSS = Number(env.QM_WAN_SURVIVAL_LOSS || 3);
const SURVIVAL_RTT = Number(env.QM_WAN_SURVIVAL_RTT || 50);
const SURVIVAL_PAIR = env.QM_WAN_SURVIVAL_PAIR || 'rtc-ndc';
const SURVIVAL_PARALLEL = Number(env.QM_WAN_SURVIVAL_PARALLEL || 10);
const STALL_SECONDS = 30; // a session that moved no byte for this long is lost
const CUT_SECONDS = 15; // how long peers behind a cut relay are given to find another path
const SIZE = 262144;
const DEBUG = !!env.QM_WAN_DEBUG;
const BUSY_POLL = !!env.QM_WAN_BUSY_POLL;
const CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'].find((p) => fs.existsSync(p));
const NAMES = { 'rtc-ndc': 'rtc → ndc', 'ndc-ndc': 'ndc → ndc', 'rtc-chromium': 'rtc → Chromium', 'ndc-rtc': 'ndc → rtc (upload)', 'rtc-rtc': 'rtc → rtc', 'ndc-chromium': 'ndc → Chromium' };
const CONTENDERS = list(env.QM_WAN_CONTENDERS, 'rtc-ndc,ndc-ndc,rtc-chromium,ndc-rtc');
for (const c of [...CONTENDERS, SURVIVAL_PAIR]) {
  if (!NAMES[c]) throw new Error(`unknown contender ${c} (one of ${Object.keys(NAMES).join(', ')})`);
}

// The relay and the peers meet on this machine's first external IPv4 address, where every stack
// gathers a host candidate (loopback is left out by some).
const ADDRESS = env.QM_WAN_ADDRESS || (Object.values(os.networkInterfaces()).flat()
  .find((i) => i.family === 'IPv4' && !i.internal) || { address: '127.0.0.1' }).address;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A child speaking one JSON object a line on stdin/stdout.
function lineChild(name, argv, onEvent) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', DEBUG ? 'inherit' : 'ignore'] });
  child.stdin.on('error', () => {});
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let e;
    try { e = JSON.parse(line); } catch { return; }
    if (DEBUG && e.type !== 'progress') console.error(name, line.slice(0, 160));
    onEvent(e);
  });
  return { child, exited, write: (text) => child.stdin.write(text + '\n') };
}

// A peer: events by type, with waiters; the same interface for the stdio peers and Chromium.
function eventHub(name) {
  const waiters = [];
  const handlers = {};
  const hub = {
    name,
    dead: null, // why the session ended, once it has: every sign of it, in order
    ended(what) { hub.dead = hub.dead ? `${hub.dead}, ${what}` : `${name}: ${what}`; },
    dispatch(e) {
      // "disconnected" may pass (Chromium's does); failed and closed are the end.
      if (e.type === 'state' && ['failed', 'closed'].includes(e.state)) hub.ended(`connection ${e.state}`);
      if (e.type === 'closed') hub.ended('channel closed');
      if (handlers[e.type]) handlers[e.type](e);
      const i = waiters.findIndex((w) => w.type === e.type);
      if (i >= 0) waiters.splice(i, 1)[0].resolve(e);
    },
    on: (type, f) => { handlers[type] = f; },
    wait: (type, ms) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const i = waiters.findIndex((w) => w.resolve === done);
        if (i >= 0) waiters.splice(i, 1);
        reject(new Error(`${name}: no ${type} event in ${ms} ms`));
      }, ms);
      const done = (e) => { clearTimeout(timer); resolve(e); };
      waiters.push({ type, resolve: done });
    }),
  };
  return hub;
}

function stdioPeer(kind) {
  const hub = eventHub(kind);
  const argv = kind === 'rtc' ? [rtcPeer] : [process.execPath, ndcPeer];
  const c = lineChild(kind, argv, (e) => hub.dispatch(e));
  c.exited.then(() => hub.ended('process exited'));
  hub.send = (o) => c.write(JSON.stringify(o));
  hub.stop = async () => {
    hub.send({ cmd: 'exit' });
    c.child.stdin.end();
    const t = setTimeout(() => c.child.kill('SIGKILL'), 5000);
    await c.exited;
    clearTimeout(t);
  };
  return hub;
}

// Headless Chromium receiving, as a phone's browser stack; it always offers, as phones do.
const chromiumPage = `<html><body><script>
const ws = new WebSocket('ws://' + location.host + '/');
const emit = (o) => ws.send(JSON.stringify(o));
const pc = new RTCPeerConnection();
const dc = pc.createDataChannel('bench', { negotiated: true, id: 2 });
dc.binaryType = 'arraybuffer';
let got = 0, expected = -1;
dc.onmessage = (e) => { got += e.data.byteLength; if (got === expected) emit({ type: 'done', bytes: got }); };
dc.onopen = () => emit({ type: 'open' });
dc.onclose = () => emit({ type: 'closed' });
pc.onconnectionstatechange = () => emit({ type: 'state', state: pc.connectionState });
pc.onicecandidate = (e) => e.candidate && e.candidate.candidate &&
  emit({ type: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
ws.onmessage = async (m) => {
  const c = JSON.parse(m.data);
  if (c.cmd === 'remote') await pc.setRemoteDescription({ type: c.descType, sdp: c.sdp });
  if (c.cmd === 'candidate') await pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.mid || '0' });
  if (c.cmd === 'expect') expected = c.bytes;
  if (c.cmd === 'progress') emit({ type: 'progress', bytes: got });
};
ws.onopen = async () => {
  await pc.setLocalDescription(await pc.createOffer());
  emit({ type: 'description', sdp: pc.localDescription.sdp, descType: 'offer' });
};
</script></body></html>`;

function chromiumPeer() {
  const { WebSocketServer } = require(path.join(env.QM_NODE_MODULES, 'ws'));
  const hub = eventHub('chromium');
  const server = http.createServer((req, res) => res.end(chromiumPage));
  const wss = new WebSocketServer({ server });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-wan-chromium-'));
  let socket = null;
  const pending = [];
  let browser = null;
  hub.send = (o) => {
    if (o.cmd === 'init' || o.cmd === 'exit') return;
    if (socket) socket.send(JSON.stringify(o));
    else pending.push(o);
  };
  wss.on('connection', (s) => {
    socket = s;
    for (const o of pending.splice(0)) s.send(JSON.stringify(o));
    s.on('message', (data) => hub.dispatch(JSON.parse(data.toString())));
    s.on('close', () => hub.ended('page gone'));
  });
  server.listen(0, '127.0.0.1', () => {
    browser = spawn(CHROMIUM, ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      // Host candidates with addresses, not mDNS names, for the relay to stand in for.
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--user-data-dir=' + profile,
      `http://127.0.0.1:${server.address().port}/`], { stdio: 'ignore', detached: true });
  });
  hub.stop = async () => {
    if (browser) {
      const gone = new Promise((r) => browser.on('exit', r));
      process.kill(-browser.pid, 'SIGKILL'); // its whole process group: renderer, GPU, zygote
      await gone;
    }
    wss.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  return hub;
}

function startPeer(kind) { return kind === 'chromium' ? chromiumPeer() : stdioPeer(kind); }

function startRelay(rttMs, lossPct, seed, cut) {
  const events = [];
  let onEvent = null;
  const c = lineChild('relay', [relayBin, '--bind', ADDRESS, '--delay-ms', String(rttMs / 2),
    '--rate-mbit', String(RATE), '--queue-bytes', String(QUEUE), '--loss', String(lossPct),
    '--seed', String(seed), ...(cut ? ['--blackhole'] : []), ...(BUSY_POLL ? ['--busy-poll'] : [])], (e) => {
    if (e.ok === false) console.error('relay refused a command: ' + JSON.stringify(e));
    if (!e.event) return; // the answers to "target"
    if (onEvent) onEvent(e); else events.push(e);
  });
  const next = () => new Promise((resolve, reject) => {
    if (events.length) return resolve(events.shift());
    const t = setTimeout(() => reject(new Error('relay: no answer')), 10000);
    onEvent = (e) => { clearTimeout(t); onEvent = null; resolve(e); };
  });
  return {
    ready: next(),
    target: (side, address) => c.write(`target ${side} ${address}`),
    async stop() {
      c.write('quit');
      const final = await next();
      await c.exited;
      return final;
    },
  };
}

// The one candidate of a peer that the other is told: its first IPv4 UDP host candidate, moved to
// the relay's face that stands for it. Every other candidate is dropped, so the relay is the only
// path between them.
function candidateRewriter(relay, side, facePort) {
  let chosen = null;
  return (text) => {
    const prefix = text.startsWith('a=') ? 'a=' : '';
    const f = text.slice(prefix.length).split(' ');
    if (f.length < 8 || f[2].toLowerCase() !== 'udp' || f[7] !== 'host' || !/^\d+\.\d+\.\d+\.\d+$/.test(f[4])) return null;
    const real = `${f[4]}:${f[5]}`;
    if (chosen && chosen !== real) return null;
    if (!chosen) {
      chosen = real;
      relay.target(side, real);
    }
    f[4] = ADDRESS;
    f[5] = String(facePort);
    return prefix + f.join(' ');
  };
}

function rewriteSdp(sdp, rewrite) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  return sdp.split(eol).map((l) => (l.startsWith('a=candidate:') ? rewrite(l) : l)).filter((l) => l !== null).join(eol);
}

// One transfer of `bytes` from sender to receiver through a relay, for at most `seconds`.
// Returns the rate, the rtc process's memory growth and the relay's counters. With `cut`, the
// relay drops everything and the peers only try to connect: `connected` says whether they did.
async function transfer(pair, rttMs, lossPct, seed, bytes, seconds, cut = false) {
  const [sKind, rKind] = pair.split('-');
  const relay = startRelay(rttMs, lossPct, seed, cut);
  const ready = await relay.ready;
  const s = startPeer(sKind);
  const r = startPeer(rKind);
  // Face a stands for the sender, face b for the receiver: a_to_b is the data's direction.
  const wire = (from, to, rewrite) => {
    from.on('description', (e) => to.send({ cmd: 'remote', sdp: rewriteSdp(e.sdp, rewrite), descType: e.descType }));
    from.on('candidate', (e) => {
      const c = rewrite(e.candidate);
      if (c) to.send({ cmd: 'candidate', candidate: c, mid: e.mid });
    });
  };
  wire(s, r, candidateRewriter(relay, 'a', ready.a));
  wire(r, s, candidateRewriter(relay, 'b', ready.b));
  const result = { pair, rate: 0, growthMiB: null, died: null, relay: null, bytes: 0, seconds: 0 };
  const rtcSide = sKind === 'rtc' ? s : rKind === 'rtc' ? r : null;
  try {
    const opened = Promise.all([s.wait('open', cut ? CUT_SECONDS * 1000 : 60000), r.wait('open', 60000)]);
    const receiverOffers = rKind === 'chromium';
    s.send({ cmd: 'init', role: receiverOffers ? 'answer' : 'offer' });
    r.send({ cmd: 'init', role: receiverOffers ? 'offer' : 'answer' });
    if (cut) {
      result.connected = await opened.then(() => true, () => false);
      return result;
    }
    await opened;
    let before = null;
    if (rtcSide) {
      rtcSide.send({ cmd: 'rss' });
      before = await rtcSide.wait('rss', 10000);
    }
    r.send({ cmd: 'expect', bytes });
    const t0 = process.hrtime.bigint();
    const elapsed = () => Number(process.hrtime.bigint() - t0) / 1e9;
    const done = r.wait('done', seconds * 1000).then((e) => e.bytes, () => null);
    s.send({ cmd: 'send', bytes, size: SIZE });
    // Progress every second: a dead session ends the transfer; a stalled one is lost.
    let got = await Promise.race([done, (async () => {
      let last = 0, lastMove = elapsed();
      while (elapsed() < seconds) {
        await sleep(1000);
        if (result.finished) return null;
        if (s.dead || r.dead) return -1;
        r.send({ cmd: 'progress' });
        const p = await r.wait('progress', 10000).catch(() => ({ bytes: last }));
        if (p.bytes > last) { last = p.bytes; lastMove = elapsed(); }
        if (elapsed() - lastMove > STALL_SECONDS) return -2;
      }
      return null;
    })()]);
    result.finished = true;
    result.seconds = elapsed();
    if (got === -1) result.died = s.dead || r.dead;
    if (got === -2) result.died = `no data for ${STALL_SECONDS} s`;
    if (got === null || got < 0) {
      r.send({ cmd: 'progress' });
      got = (await r.wait('progress', 10000).catch(() => ({ bytes: 0 }))).bytes;
    }
    result.bytes = got;
    result.rate = got * 8 / 1e6 / result.seconds;
    if (rtcSide && !result.died) {
      rtcSide.send({ cmd: 'rss' });
      const after = await rtcSide.wait('rss', 10000).catch(() => null);
      if (after) result.growthMiB = (after.hwmKiB - before.rssKiB) / 1024;
    }
  } catch (e) {
    result.died = result.died || e.message;
  } finally {
    result.finished = true;
    await Promise.all([s.stop(), r.stop()]);
    result.relay = await relay.stop();
  }
  if (cut) return result;
  // Every payload byte the receiver counted must have left the relay towards it.
  const through = result.relay.a_to_b.bytes_out;
  result.bypass = result.bytes > 0 && through < result.bytes;
  return result;
}

const median = (xs) => { const v = [...xs].sort((a, b) => a - b); const n = v.length; return n ? (n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2) : NaN; };
const fmt = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
const cellText = (rs) => {
  if (!rs || !rs.length) return '–';
  const rates = rs.map((x) => x.rate);
  const died = rs.filter((x) => x.died).length;
  const spread = rs.length > 1 ? ` (${fmt(Math.min(...rates))}–${fmt(Math.max(...rates))})` : '';
  return fmt(median(rates)) + spread + (died ? ` ${died} died` : '');
};

async function main() {
  const contenders = CONTENDERS.filter((c) => {
    if (c.includes('chromium') && !CHROMIUM) {
      console.log(`${NAMES[c]}: skipped (no Chromium installed)`);
      return false;
    }
    return true;
  });
  console.log(`wan: ${fmt(BYTES / MIB)} MiB per transfer (at most ${SECONDS} s), ${RATE} Mbit/s bottleneck, ${QUEUE}-byte drop-tail queue, ` +
    `${ROUNDS} alternating rounds, relay on ${ADDRESS}; Mbit/s as median (min–max)`);
  // The relay must be the only path: with it cut from the start, no pair may connect.
  const cuts = await Promise.all(contenders.map((pair, i) => transfer(pair, 50, 0, 500 + i, 0, 0, true)));
  const leaks = cuts.filter((x) => x.connected).map((x) => NAMES[x.pair]);
  const cutIn = cuts.reduce((n, x) => n + x.relay.a_to_b.in + x.relay.b_to_a.in, 0);
  console.log(`path: with the relay cut, ${contenders.length - leaks.length} of ${contenders.length} pairs stayed ` +
    `unconnected for ${CUT_SECONDS} s (${cutIn} packets reached the cut relay)` + (leaks.length ? `; CONNECTED AROUND IT: ${leaks.join(', ')}` : ''));
  const results = {}; // `${rtt}/${loss}` -> pair -> [result]
  const all = [];
  let seed = 1;
  for (const rtt of RTTS) {
    for (const loss of LOSSES) {
      const key = `${rtt}/${loss}`;
      results[key] = {};
      for (let round = 0; round < ROUNDS; round++) {
        for (const pair of contenders) {
          const res = await transfer(pair, rtt, loss, seed++, BYTES, SECONDS);
          (results[key][pair] ||= []).push(res);
          all.push(res);
          const rl = res.relay;
          console.error(`  ${rtt} ms ${loss} %, round ${round + 1}, ${NAMES[pair]}: ${fmt(res.rate)} Mbit/s, ` +
            `${fmt(res.bytes / MIB)} MiB in ${res.seconds.toFixed(1)} s, queue drops ${rl.a_to_b.dropped_queue}, ` +
            `loss drops ${rl.a_to_b.dropped_loss + rl.b_to_a.dropped_loss}` +
            (res.growthMiB !== null ? `, rtc RSS +${res.growthMiB.toFixed(1)} MiB` : '') +
            `, relay late max ${(rl.lateness_us.max / 1000).toFixed(2)} ms (${rl.lateness_us.over_1ms} of ${rl.lateness_us.samples} ≥ 1 ms)` +
            (res.died ? `, DIED: ${res.died}` : '') + (res.bypass ? ', BYPASSED THE RELAY' : ''));
        }
      }
    }
  }

  if (all.length) {
    const head = ['RTT, loss', ...contenders.map((c) => NAMES[c])];
    const chromium = contenders.includes('rtc-chromium');
    if (chromium) head.push('link used by rtc → Chromium');
    head.push('queue drops, rtc → ndc / → Chromium', 'rtc RSS growth (MiB, max)');
    console.log('| ' + head.join(' | ') + ' |');
    console.log('|' + head.map(() => '---').join('|') + '|');
    for (const loss of LOSSES) {
      for (const rtt of RTTS) {
        const cells = results[`${rtt}/${loss}`];
        const row = [`${rtt} ms, ${loss} %`, ...contenders.map((c) => cellText(cells[c]))];
        if (chromium) row.push(`${(median((cells['rtc-chromium'] || []).map((x) => x.rate)) / RATE * 100).toFixed(0)} %`);
        const drops = (p) => (cells[p] ? median(cells[p].map((x) => x.relay.a_to_b.dropped_queue)).toFixed(0) : '–');
        row.push(`${drops('rtc-ndc')} / ${drops('rtc-chromium')}`);
        const growth = Object.values(cells).flat().map((x) => x.growthMiB).filter((g) => g !== null);
        row.push(growth.length ? Math.max(...growth).toFixed(1) : '–');
        console.log('| ' + row.join(' | ') + ' |');
      }
    }
  }

  // Session survival: long transfers on a lossy path, several at once, each through its own relay.
  let lost = null;
  const survivals = [];
  if (SURVIVAL > 0) {
    const pair = SURVIVAL_PAIR;
    for (let i = 0; i < SURVIVAL; i += SURVIVAL_PARALLEL) {
      const batch = [];
      for (let j = i; j < Math.min(SURVIVAL, i + SURVIVAL_PARALLEL); j++)
        batch.push(transfer(pair, SURVIVAL_RTT, SURVIVAL_LOSS, 1000 + j, 2 ** 40, SURVIVAL_SECONDS));
      survivals.push(...await Promise.all(batch));
    }
    lost = survivals.filter((x) => x.died).length;
    const rates = survivals.map((x) => x.rate);
    console.log(`survival: ${SURVIVAL} sessions ${NAMES[pair]} of ${SURVIVAL_SECONDS} s at ${SURVIVAL_RTT} ms, ${SURVIVAL_LOSS} % loss ` +
      `(${Math.min(SURVIVAL_PARALLEL, SURVIVAL)} at once): ${lost} lost` +
      survivals.filter((x) => x.died).map((x) => ` [after ${x.seconds.toFixed(0)} s: ${x.died}]`).join('') +
      `; ${fmt(median(rates))} (${fmt(Math.min(...rates))}–${fmt(Math.max(...rates))}) Mbit/s`);
    all.push(...survivals);
  }

  // What proves the path: every transfer's payload left the relay towards its receiver, and how
  // late the relay itself sent.
  if (all.length) {
    const bypassed = all.filter((x) => x.bypass).length;
    const lateMax = Math.max(...all.map((x) => x.relay.lateness_us.max)) / 1000;
    const lateP99 = Math.max(...all.map((x) => x.relay.lateness_us.p99)) / 1000;
    const kernel = all.reduce((n, x) => n + x.relay.kernel_drops, 0);
    const over = all.reduce((n, x) => n + x.relay.lateness_us.over_1ms, 0);
    const samples = all.reduce((n, x) => n + x.relay.lateness_us.samples, 0);
    const rt = all.every((x) => x.relay.rt);
    console.log(`relay: ${all.length - bypassed} of ${all.length} transfers carried whole by it (payload ≤ bytes it sent on)` +
      `, ${kernel} datagrams dropped at its sockets; real-time priority ${rt ? 'yes' : 'NO'}; ` +
      `lateness max ${lateMax.toFixed(2)} ms, p99 ${lateP99.toFixed(3)} ms (the worst transfer's), ` +
      `${over} of ${samples} packets ≥ 1 ms late (target < 1 ms)`);
  }

  const med = (rtt, loss, pair) => {
    const rs = results[`${rtt}/${loss}`] && results[`${rtt}/${loss}`][pair];
    return rs && rs.length ? median(rs.map((x) => x.rate)) : null;
  };
  const show = (x) => (x === null ? 'n/a' : fmt(x));
  const x = med(50, 0, 'rtc-chromium');
  const u = x === null ? 'n/a' : (x / RATE * 100).toFixed(0);
  console.log(`wan: 50 ms 0 % to Chromium: ${show(x)} Mbit/s (${u} % of link); 50 ms 1 %: ${show(med(50, 1, 'rtc-ndc'))} Mbit/s, ` +
    `libdatachannel ${show(med(50, 1, 'ndc-ndc'))} Mbit/s; sessions lost at ${SURVIVAL_LOSS} %: ${lost === null ? 'n/a' : lost} of ${SURVIVAL}`);
}

main().catch((e) => {
  console.error('wan failed: ' + (e.stack || e.message));
  process.exit(1);
});
