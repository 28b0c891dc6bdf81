'use strict';
// Headless Chromium as a phone's WebRTC stack. The RTCPeerConnection and its data channels live in
// a blank page; Node.js drives them over the DevTools protocol (a pipe on fds 3 and 4) and hears
// back through a page binding. BrowserPeer.peerConnectionClass() gives a class with
// node-datachannel's PeerConnection interface, so the stand-in phone's gateway, signalling and
// transfer code runs unchanged on top of Chromium's stack.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { tmpDir } = require('./harness');

const CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'].find((p) => fs.existsSync(p));

// The page's side. Outgoing messages of a channel queue up and leave paced on bufferedAmount, the
// way an app must send (Chromium closes a channel whose buffer overflows).
const PAGE = `window.qm = (() => {
  const HIGH = 1 << 20;
  const emit = (o) => qmEvent(JSON.stringify(o));
  const fault = (what) => (e) => emit({ ev: 'fault', message: what + ': ' + (e && e.message || e) });
  const b64 = (buf) => {
    const u = new Uint8Array(buf);
    let s = '';
    for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  let pc = null;
  const channels = new Map();
  const pump = (c) => {
    while (c.queue.length && c.dc.readyState === 'open' && c.dc.bufferedAmount < HIGH) c.dc.send(c.queue.shift());
  };
  return {
    start(config) {
      pc = new RTCPeerConnection(config);
      pc.onicecandidate = (e) => e.candidate && e.candidate.candidate && emit({ ev: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
      pc.onconnectionstatechange = () => emit({ ev: 'state', state: pc.connectionState });
    },
    channel(label, id) {
      const dc = pc.createDataChannel(label, { negotiated: true, id });
      const c = { dc, queue: [] };
      channels.set(id, c);
      dc.binaryType = 'arraybuffer';
      dc.bufferedAmountLowThreshold = HIGH / 4;
      dc.onbufferedamountlow = () => pump(c);
      dc.onopen = () => { emit({ ev: 'open', id }); pump(c); };
      dc.onclose = () => emit({ ev: 'closed', id });
      dc.onerror = (e) => emit({ ev: 'error', id, message: String(e.error && e.error.message) });
      dc.onmessage = (e) => emit(typeof e.data === 'string' ? { ev: 'text', id, data: e.data } : { ev: 'binary', id, data: b64(e.data) });
      // The first channel starts the SCTP association; the ones after it need no renegotiation.
      if (channels.size === 1) {
        pc.setLocalDescription().then(() => emit({ ev: 'description', type: pc.localDescription.type, sdp: pc.localDescription.sdp }), fault('offer'));
      }
    },
    send(id, data, binary) {
      const c = channels.get(id);
      c.queue.push(binary ? unb64(data) : data);
      pump(c);
    },
    close(id) { channels.get(id).dc.close(); },
    answer(sdp) { pc.setRemoteDescription({ type: 'answer', sdp }).catch(fault('answer')); },
    candidate(candidate, mid) { pc.addIceCandidate({ candidate, sdpMid: mid }).catch(fault('candidate ' + candidate)); },
    hangUp() { if (pc) pc.close(); },
    // The candidate pair the connection uses, as getStats reports it.
    async selectedPair() {
      const stats = await pc.getStats();
      for (const s of stats.values()) {
        if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
        const pair = stats.get(s.selectedCandidatePairId);
        return { local: stats.get(pair.localCandidateId).candidateType, remote: stats.get(pair.remoteCandidateId).candidateType };
      }
      return null;
    },
  };
})();`;

// "stun:host:port" and "turn:user:password@host:port" as node-datachannel takes them, for the page.
function browserIceServer(url) {
  const m = /^(turns?):([^:@]*):([^@]*)@(.+)$/.exec(url);
  return m ? { urls: `${m[1]}:${m[4]}`, username: decodeURIComponent(m[2]), credential: decodeURIComponent(m[3]) } : { urls: url };
}

class BrowserPeer {
  static async launch() {
    const profile = tmpDir('qm-e2e-chromium-');
    const child = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--remote-debugging-pipe',
      `--user-data-dir=${profile}`, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    const peer = new BrowserPeer(child, profile);
    const { targetId } = await peer.cdp('Target.createTarget', { url: 'about:blank' });
    peer.session = (await peer.cdp('Target.attachToTarget', { targetId, flatten: true })).sessionId;
    await peer.cdp('Runtime.enable', {}, peer.session);
    await peer.cdp('Runtime.addBinding', { name: 'qmEvent' }, peer.session);
    await peer.evaluate(PAGE);
    return peer;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 0;
    this.calls = new Map();
    this.faults = [];
    this.pc = null;
    let rest = '';
    child.stdio[4].setEncoding('utf8');
    child.stdio[4].on('data', (chunk) => {
      rest += chunk;
      let i;
      while ((i = rest.indexOf('\0')) >= 0) {
        this.onMessage(JSON.parse(rest.slice(0, i)));
        rest = rest.slice(i + 1);
      }
    });
    // A write racing the browser's exit fails with EPIPE; the call's promise reports it.
    child.stdio[3].on('error', () => {});
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (t) => process.env.QM_E2E_VERBOSE && process.stderr.write(`  chromium| ${t}`));
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    this.exited.then(() => {
      for (const c of this.calls.values()) c.reject(new Error('Chromium exited'));
      this.calls.clear();
    });
  }

  cdp(method, params = {}, sessionId) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return Promise.reject(new Error(`${method}: Chromium has exited`));
    const id = ++this.nextId;
    this.child.stdio[3].write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    return new Promise((resolve, reject) => this.calls.set(id, { resolve, reject, method }));
  }

  // Runs an expression in the page; an exception there rejects.
  async evaluate(expression, { awaitPromise = false } = {}) {
    const r = await this.cdp('Runtime.evaluate', { expression, awaitPromise, returnByValue: true }, this.session);
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Calls qm.<fn>(...args) in the page without waiting; the protocol keeps the calls in order, and
  // a failure is kept in faults for the test to report.
  call(fn, ...args) {
    this.evaluate(`qm.${fn}(${args.map((a) => JSON.stringify(a)).join(',')})`).catch((e) => this.faults.push(`${fn}: ${e.message}`));
  }

  onMessage(m) {
    if (m.id) {
      const c = this.calls.get(m.id);
      this.calls.delete(m.id);
      if (!c) return;
      if (m.error) c.reject(new Error(`${c.method}: ${m.error.message}`));
      else c.resolve(m.result);
    } else if (m.method === 'Runtime.bindingCalled' && m.params.name === 'qmEvent') {
      const e = JSON.parse(m.params.payload);
      if (e.ev === 'fault') this.faults.push(e.message);
      else if (this.pc) this.pc.onPageEvent(e);
    } else if (m.method === 'Runtime.exceptionThrown') {
      this.faults.push(m.params.exceptionDetails.exception ? m.params.exceptionDetails.exception.description : m.params.exceptionDetails.text);
    }
  }

  // A PeerConnection class (node-datachannel's interface) whose instance lives in this page.
  peerConnectionClass() {
    const browser = this;
    return class ChromiumPeerConnection {
      constructor(name, config) {
        if (browser.pc) throw new Error('one peer connection per page');
        browser.pc = this;
        this.channels = new Map();
        this.cb = {};
        const rtcConfig = { iceServers: (config.iceServers || []).map(browserIceServer) };
        if (config.iceTransportPolicy) rtcConfig.iceTransportPolicy = config.iceTransportPolicy;
        browser.call('start', rtcConfig);
      }
      onLocalDescription(f) { this.cb.description = f; }
      onLocalCandidate(f) { this.cb.candidate = f; }
      onStateChange(f) { this.cb.state = f; }
      setRemoteDescription(sdp, type) {
        if (type !== 'answer') throw new Error(`a phone only takes answers, not ${type}`);
        browser.call('answer', sdp);
      }
      addRemoteCandidate(candidate, mid) { browser.call('candidate', candidate, mid); }
      createDataChannel(label, { negotiated, id }) {
        if (!negotiated) throw new Error('only negotiated channels');
        const dc = new ChromiumChannel(browser, id);
        this.channels.set(id, dc);
        browser.call('channel', label, id);
        return dc;
      }
      close() {
        browser.call('hangUp');
        browser.pc = null;
      }
      onPageEvent(e) {
        if (e.ev === 'description') this.cb.description && this.cb.description(e.sdp, e.type);
        else if (e.ev === 'candidate') this.cb.candidate && this.cb.candidate(e.candidate, e.mid);
        else if (e.ev === 'state') this.cb.state && this.cb.state(e.state);
        else if (this.channels.has(e.id)) this.channels.get(e.id).onPageEvent(e);
      }
    };
  }

  selectedPair() {
    return this.evaluate('qm.selectedPair()', { awaitPromise: true });
  }

  // Asks Chromium to quit, so that its helper processes are gone before the profile is removed
  // (a killed browser leaves them writing there for a while).
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      this.cdp('Browser.close').catch(() => {});
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 5 });
  }
}

// A negotiated data channel in the page, with node-datachannel's DataChannel interface. Sends go
// to the page's queue at once; the page paces them, so the buffer seen here is always empty.
class ChromiumChannel {
  constructor(browser, id) {
    this.browser = browser;
    this.id = id;
    this.cb = {};
    this.open = false;
  }
  isOpen() { return this.open; }
  onOpen(f) { this.cb.open = f; }
  onClosed(f) { this.cb.closed = f; }
  onError(f) { this.cb.error = f; }
  onMessage(f) { this.cb.message = f; }
  onBufferedAmountLow(f) { this.cb.low = f; }
  bufferedAmount() { return 0; }
  setBufferedAmountLowThreshold() {}
  sendMessage(text) { this.browser.call('send', this.id, text, false); }
  sendMessageBinary(buf) { this.browser.call('send', this.id, Buffer.from(buf).toString('base64'), true); }
  close() { this.browser.call('close', this.id); }
  onPageEvent(e) {
    if (e.ev === 'open') this.open = true;
    if (e.ev === 'closed') this.open = false;
    const f = { open: this.cb.open, closed: this.cb.closed, error: this.cb.error, text: this.cb.message, binary: this.cb.message }[e.ev];
    if (!f) return;
    if (e.ev === 'binary') f(Buffer.from(e.data, 'base64'));
    else if (e.ev === 'text') f(e.data);
    else if (e.ev === 'error') f(e.message);
    else f();
  }
}

module.exports = { CHROMIUM, BrowserPeer };
