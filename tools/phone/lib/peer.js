'use strict';
// One WebRTC connection from the phone to a node for one collection: admission through the relay,
// the SDP offer and candidates, the negotiated "signalling" channel (stream id 2) and the file
// channels that the node opens (stream ids 4, 6, ... in the order the node creates them, see
// nextChannelId).
const { EventEmitter } = require('node:events');
const ndc = require('node-datachannel');
const msgs = require('./messages');

const HIGH_WATER = 4 * 1024 * 1024;
// The largest stream id of a stack that does not tell its own: 1024 streams, as both ends ask for.
const DEFAULT_MAX_ID = 1023;

// The stream id the node gives its next channel, given the one it gave last: the next even id,
// from 2 up to the largest even id the association allows and from 2 again after that, passing
// over ids whose channel is still open or closing (busy). null when every id is taken. Until the
// ids run out this is 2, 4, 6, ..., so a phone that simply counts stays in step that far.
function nextChannelId(last, maxId, busy) {
  const top = maxId - (maxId % 2);
  let id = last;
  for (let n = 0; n < top / 2; n++) {
    id = id + 2 > top ? 2 : id + 2;
    if (!busy(id)) return id;
  }
  return null;
}

class PeerError extends Error {
  constructor(message, { reason, response } = {}) {
    super(message);
    this.reason = reason;
    this.response = response;
  }
}

function timeoutError(what, ms) {
  return new PeerError(`${what}: no answer within ${ms} ms`, { reason: 'timeout' });
}

// A data channel with a queue of what arrived on it, so operations can wait for the next item
// that matches (every item carries a sequence number; waiters look only after their mark), and
// the count of binary bytes that arrived on it so far.
class Channel extends EventEmitter {
  constructor(label, id, dc) {
    super();
    this.label = label;
    this.id = id;
    this.dc = dc;
    this.items = [];
    this.seq = 0;
    this.dataBytes = 0;
    this.waiters = [];
    this.isOpen = false;
    this.isClosed = false;
    this.opened = new Promise((resolve, reject) => {
      this.resolveOpen = resolve;
      this.rejectOpen = reject;
    });
    // Nobody may be waiting for the open (a channel given back after a refusal).
    this.opened.catch(() => {});
    this.closed = new Promise((resolve) => {
      this.resolveClosed = resolve;
    });
    if (!dc) return; // a channel whose data travels on the signalling channel
    dc.onOpen(() => {
      this.isOpen = true;
      this.resolveOpen();
    });
    if (dc.isOpen()) {
      // a data channel taken over from a channel given back (PeerLink.dropChannel)
      this.isOpen = true;
      this.resolveOpen();
    }
    dc.onClosed(() => {
      this.isOpen = false;
      this.isClosed = true;
      this.rejectOpen(new PeerError(`channel ${label} closed`));
      this.resolveClosed();
      this.push({ kind: 'closed' });
    });
    dc.onError((e) => this.emit('error', new PeerError(`channel ${label}: ${e}`)));
    dc.onMessage((m) => this.push(msgs.classify(m)));
    dc.onBufferedAmountLow(() => this.emit('low'));
  }

  push(item) {
    item.seq = ++this.seq;
    if (item.kind === 'data') this.dataBytes += item.bytes.length;
    this.items.push(item);
    this.emit('item', item);
    const i = this.waiters.findIndex((w) => item.seq > w.since && w.match(item));
    if (i >= 0) {
      const [w] = this.waiters.splice(i, 1);
      clearTimeout(w.timer);
      this.items.splice(this.items.indexOf(item), 1);
      w.resolve(item);
    }
    // Keep the queue short: items nobody waits for (greetings, notices) age out.
    if (this.items.length > 1000) this.items.splice(0, this.items.length - 1000);
  }

  mark() {
    return this.seq;
  }

  // Resolves with the next item after since that matches; rejects after timeoutMs; resolves with
  // null when signal (an AbortSignal) aborts first.
  next(match, { since = 0, timeoutMs = 30000, what = 'message', signal } = {}) {
    const hit = this.items.find((it) => it.seq > since && match(it));
    if (hit) {
      this.items.splice(this.items.indexOf(hit), 1);
      return Promise.resolve(hit);
    }
    return new Promise((resolve, reject) => {
      const w = { match, since, resolve };
      const drop = () => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) this.waiters.splice(i, 1);
        clearTimeout(w.timer);
      };
      w.timer = setTimeout(() => {
        drop();
        reject(timeoutError(`${what} on ${this.label}`, timeoutMs));
      }, timeoutMs);
      w.timer.unref();
      if (signal) {
        if (signal.aborted) {
          drop();
          resolve(null);
          return;
        }
        signal.addEventListener('abort', () => {
          drop();
          resolve(null);
        }, { once: true });
      }
      this.waiters.push(w);
    });
  }

  nextSignal(match, opts) {
    return this.next((it) => it.kind === 'signal' && match(it.msg), opts).then((it) => (it ? it.msg : null));
  }

  sendJson(obj) {
    if (!this.dc || !this.isOpen) throw new PeerError(`channel ${this.label} is not open`);
    this.dc.sendMessage(JSON.stringify(obj));
  }

  // Sends binary data without letting the library's buffer grow past HIGH_WATER.
  async sendBinary(buf) {
    if (!this.dc || !this.isOpen) throw new PeerError(`channel ${this.label} is not open`);
    if (this.dc.bufferedAmount() > HIGH_WATER) {
      this.dc.setBufferedAmountLowThreshold(HIGH_WATER / 2);
      await new Promise((resolve, reject) => {
        const onLow = () => { this.off('item', onItem); resolve(); };
        const onItem = (it) => { if (it.kind === 'closed') { this.off('low', onLow); reject(new PeerError(`channel ${this.label} closed while sending`)); } };
        this.once('low', onLow);
        this.on('item', onItem);
      });
    }
    this.dc.sendMessageBinary(buf);
  }

  close() {
    if (this.dc && !this.isClosed) {
      try {
        this.dc.close();
      } catch {
        // already gone
      }
    }
  }
}

class PeerLink extends EventEmitter {
  // opts: gw (GatewayClient, signed in), nodeUser, nodeUdid, collectionId, gid, iceServers,
  // relayOnly, timeoutMs, log, peerConnection (a class with node-datachannel's PeerConnection
  // interface, for another WebRTC stack; default node-datachannel's own)
  constructor(opts) {
    super();
    this.opts = { timeoutMs: 30000, iceServers: [], ...opts };
    this.gw = opts.gw;
    this.log = opts.log || (() => {});
    this.pc = null;
    this.nextId = 0; // the stream id handed out last
    this.channels = new Map();
    // Channels by stream id while open or closing: a channel holds its id until its 'closed'.
    this.byId = new Map();
    this.spare = null;
    this.signalling = null;
    this.pendingCandidates = [];
    this.remoteSet = false;
    this.mid = '0';
    this.onRelay = this.onRelay.bind(this);
  }

  relay(msg) {
    const { nodeUser, nodeUdid } = this.opts;
    this.gw.relay(nodeUser, { ...msg, from_user: this.gw.identity, from_udid: this.gw.self.udid }, nodeUdid);
  }

  // Asks the node to admit this phone for the collection (relay "init_peer_connection").
  async admit() {
    const { collectionId, gid, nodeUdid, timeoutMs } = this.opts;
    const since = this.gw.received.length;
    this.relay(msgs.initPeerConnectionOffer({ collectionId, gid, toUdid: nodeUdid }));
    const ans = await this.gw.nextRelay((m) => m.session === 'init_peer_connection' && m.type === 'answer' && m.from_udid === nodeUdid,
      { since, timeoutMs }).catch(() => { throw timeoutError('init_peer_connection', timeoutMs); });
    if (ans.response !== 'accept') throw new PeerError(`node refused the connection: ${ans.reason || ans.response}`, { reason: ans.reason, response: ans.response });
    return ans;
  }

  async open() {
    const { collectionId, gid, timeoutMs, iceServers, relayOnly } = this.opts;
    await this.admit();
    this.gw.on('relay', this.onRelay);
    const cfg = { iceServers };
    if (relayOnly) cfg.iceTransportPolicy = 'relay';
    const PeerConnection = this.opts.peerConnection || ndc.PeerConnection;
    this.pc = new PeerConnection(`phone-${this.gw.self.udid}`, cfg);
    this.failed = new Promise((_, reject) => {
      this.rejectFailed = reject;
    });
    this.failed.catch(() => {});
    this.pc.onLocalDescription((sdp, type) => {
      if (type !== 'offer') return;
      const m = /a=group:BUNDLE (\S+)/.exec(sdp) || /a=mid:(\S+)/.exec(sdp);
      if (m) this.mid = m[1];
      this.relay(msgs.peerConnectionOffer({ collectionId, gid, sdp }));
    });
    // Our candidates wait for the node's answer: a node that reached us before we know its DTLS
    // fingerprint would fail the handshake.
    this.localCandidates = [];
    this.pc.onLocalCandidate((candidate) => {
      if (this.remoteSet) this.relay(msgs.peerCandidate({ candidate }));
      else this.localCandidates.push(candidate);
    });
    this.pc.onStateChange((state) => {
      this.log(`peer state ${state}`);
      if (state === 'failed') this.rejectFailed(new PeerError('peer connection failed'));
    });
    // The node's first channel is "signalling" on stream 2; opening ours makes the offer.
    this.signalling = this.openChannel('signalling');
    await Promise.race([
      this.signalling.opened,
      this.failed,
      new Promise((_, reject) => setTimeout(() => reject(timeoutError('signalling channel', timeoutMs)), timeoutMs).unref()),
    ]);
    return this;
  }

  onRelay(msg) {
    if (msg.from_udid !== this.opts.nodeUdid || msg.session !== 'peer_connection') return;
    // The node's answers reach every device of our user; one naming another device is not ours.
    const target = msg.toudid || msg.to_udid;
    if (target && target !== this.gw.self.udid) return;
    try {
      if (msg.type === 'answer') {
        if (msg.response !== 'accept') {
          this.rejectFailed(new PeerError(`node refused the offer: ${msg.reason || msg.response}`, { reason: msg.reason, response: msg.response }));
          return;
        }
        if (!msg.data || typeof msg.data.sdp !== 'string' || (msg.data.type && msg.data.type !== 'answer')) {
          this.rejectFailed(new PeerError(`node's answer carries no answer SDP (data.type ${msg.data && msg.data.type})`));
          return;
        }
        this.pc.setRemoteDescription(msg.data.sdp, 'answer');
        this.remoteSet = true;
        for (const c of this.pendingCandidates.splice(0)) this.addCandidate(c);
        for (const candidate of this.localCandidates.splice(0)) this.relay(msgs.peerCandidate({ candidate }));
      } else if (msg.type === 'candidate' && msg.candidate && msg.candidate.candidate) {
        if (this.remoteSet) this.addCandidate(msg.candidate);
        else this.pendingCandidates.push(msg.candidate);
      }
    } catch (e) {
      this.log(`relay from node not usable: ${e.message}`);
    }
  }

  addCandidate(c) {
    try {
      this.pc.addRemoteCandidate(c.candidate, c.sdpMid || this.mid);
    } catch (e) {
      this.log(`candidate refused: ${e.message}`);
    }
  }

  // The id the node hands out next. A spare data channel (given back after a refusal) does not hold
  // its id: the node never made its side, and the spare is taken over when its id comes round.
  takeId(label) {
    const maxId = this.pc && this.pc.maxDataChannelId ? this.pc.maxDataChannelId() : DEFAULT_MAX_ID;
    const id = nextChannelId(this.nextId, maxId, (i) => this.byId.has(i) && this.byId.get(i) !== this.spare);
    if (id === null) throw new PeerError(`no free channel id for ${label}`, { reason: 'channels' });
    const prevId = this.nextId;
    this.nextId = id;
    return { id, prevId };
  }

  // The channel the node is about to open for label: same label, next stream id.
  openChannel(label) {
    const { id, prevId } = this.takeId(label);
    let dc;
    if (this.spare && this.spare.id === id) {
      dc = this.spare.dc;
      this.byId.delete(id);
      this.spare = null;
    } else {
      dc = this.pc.createDataChannel(label, { negotiated: true, id });
    }
    const ch = new Channel(label, id, dc);
    ch.prevId = prevId;
    ch.on('error', (e) => this.log(e.message));
    this.channels.set(label, ch);
    this.byId.set(id, ch);
    ch.closed.then(() => {
      if (this.byId.get(id) === ch) this.byId.delete(id);
    });
    return ch;
  }

  // A channel the node creates but whose data travels over the signalling channel: the node's
  // stream numbering still advances, though no stream is held.
  reserveChannel(label) {
    const { id, prevId } = this.takeId(label);
    const ch = new Channel(label, id, null);
    ch.prevId = prevId;
    this.channels.set(label, ch);
    return ch;
  }

  // Forgets a channel that the node did not create after all (a refusal), giving its id back.
  // Its data channel is kept open for the next channel on that id: closing it would reset the
  // stream, and a reset still under way when the next channel opens on the same id closes that
  // one too.
  dropChannel(label) {
    const ch = this.channels.get(label);
    if (!ch) return;
    this.channels.delete(label);
    const last = ch.id === this.nextId;
    if (last) this.nextId = ch.prevId;
    if (last && ch.dc && !ch.isClosed) {
      if (this.spare) this.spare.close();
      this.spare = ch;
      return;
    }
    ch.close();
  }

  // Sends "close" for a file on its own channel, so the node closes just that channel.
  async closeFileChannel(label, collectionId) {
    const ch = this.channels.get(label);
    if (!ch) return;
    this.channels.delete(label);
    if (!ch.dc) return;
    if (ch.isOpen) {
      ch.sendJson(msgs.signal(msgs.fileClose({ collectionId, fileId: label })));
      await Promise.race([ch.closed, new Promise((r) => setTimeout(r, 5000).unref())]);
    }
    ch.close();
  }

  sendSignal(msg) {
    this.signalling.sendJson(msgs.signal(msg));
  }

  // Ends the connection the way an app does: "close" on the signalling channel (naming no file, so
  // the node closes the signalling channel itself and drops the peer), then hang up.
  async close() {
    this.gw.off('relay', this.onRelay);
    if (this.signalling && this.signalling.isOpen) {
      try {
        this.sendSignal(msgs.fileClose({ collectionId: this.opts.collectionId, fileId: '' }));
        await Promise.race([this.signalling.closed, new Promise((r) => setTimeout(r, 3000).unref())]);
      } catch {
        // the node may already be gone
      }
    }
    for (const ch of this.channels.values()) ch.close();
    this.channels.clear();
    if (this.spare) this.spare.close();
    this.spare = null;
    if (this.pc) {
      this.pc.close();
      this.pc = null;
    }
  }
}

module.exports = { PeerLink, Channel, PeerError, timeoutError, nextChannelId };
