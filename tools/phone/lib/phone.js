'use strict';
// The stand-in phone as a library: signs in through the gateway as a device of an account, looks
// at the account's nodes and collections, authorises a pending node, connects to a node for a
// collection and runs the data-channel sessions.
const fs = require('node:fs');
const path = require('node:path');
const { GatewayClient } = require('./gateway-client');
const { PeerLink, PeerError } = require('./peer');
const sessions = require('./sessions');
const msgs = require('./messages');
const { md5Hex } = require('../../gateway/lib/cipher');

const unb64 = (s) => Buffer.from(String(s || ''), 'base64').toString('utf8');

class Phone {
  // opts: gateway (wss URL), ca, ccode, mobile, udid, authcode, name, timeoutMs, iceServers,
  // useTurn, relayOnly, log, peerConnection (see PeerLink)
  constructor(opts) {
    this.opts = { timeoutMs: 30000, iceServers: [], ...opts };
    this.log = opts.log || (() => {});
    this.gw = new GatewayClient({ url: opts.gateway, ca: opts.ca, ccode: opts.ccode, mobile: opts.mobile, udid: opts.udid,
      authcode: opts.authcode, displayName: opts.name || 'Stand-in phone', log: (m) => this.log(m) });
    this.link = null;
    this.target = null;
    this.metadata = null;
    this.seqno = 0;
  }

  get identity() {
    return this.gw.identity;
  }

  async signIn() {
    await this.gw.signIn();
    return this;
  }

  async hosts() {
    const r = await this.gw.accountData('gethosts');
    const rows = (list) => (list || []).map((h) => ({ ...h, hs_name: unb64(h.hs_name) }));
    return { authorized: rows(r.groups.authorized), pending: rows(r.groups.pending) };
  }

  async collections() {
    const r = await this.gw.accountData('getcollections');
    return (r.groups.collections || []).map((c) => ({ id: c.id, name: unb64(c.name), path: unb64(c.path), fileId: c.file_id,
      hostUdid: c.host_udid, owner: `+${c.owner_ccode}${c.owner_mobile}`, createdAt: c.created_at }));
  }

  // Authorises a pending node; with wait, first waits until the node has asked to register.
  async authorize(nodeUdid, { wait = false } = {}) {
    if (wait) {
      const since = this.gw.received.length;
      const pending = (await this.hosts()).pending.some((h) => h.udid === nodeUdid);
      if (!pending) {
        await this.gw.next((m) => m.action === 'homeserverpending' && m.fields.hsudid === nodeUdid, { since, timeoutMs: this.opts.timeoutMs });
      }
    }
    const m = await this.gw.request('authorize', [['hsudid', nodeUdid]]);
    return { op: 'authorize', udid: nodeUdid, response: m.fields.status === 'success' ? 'accept' : 'reject', reason: m.fields.reason || '' };
  }

  async removeNode(nodeUdid, action = 'deletehomeserver') {
    const m = await this.gw.request(action, [['hsudid', nodeUdid]]);
    return { op: action, udid: nodeUdid, response: m.fields.status === 'success' ? 'accept' : 'reject', reason: m.fields.reason || '' };
  }

  // Asks the account's node(s) which collections each device of the registry lists.
  async info(nodeUdid) {
    const since = this.gw.received.length;
    this.gw.relay(this.identity, msgs.homeServerInfoOffer({}), nodeUdid || '');
    // Only an answer to us: a node also offers its list by itself when one of our devices comes online.
    const m = await this.gw.nextRelay((r) => r.session === 'homeserver_info' && r.type === 'answer' && r.from_udid !== this.gw.self.udid
      && (!r.to_udid || r.to_udid === this.gw.self.udid)
      && (!nodeUdid || r.from_udid === nodeUdid) && Array.isArray(r.rows), { since, timeoutMs: this.opts.timeoutMs });
    return { op: 'info', udid: m.from_udid, response: 'accept', rows: m.rows, systemId: m.system_id };
  }

  iceServers() {
    const list = [...this.opts.iceServers];
    const t = this.gw.turn;
    if (this.opts.useTurn && t) {
      list.push(`stun:${t.ip}:${t.udpport}`, `turn:${t.username}:${t.password}@${t.ip}:${t.udpport}`);
    }
    return list;
  }

  // Connects to the node hosting collectionId (looked up in the account's collections unless
  // nodeUdid and owner are given).
  async connect({ collectionId, nodeUdid, owner, gid }) {
    await this.disconnect();
    let col = null;
    if (!nodeUdid || !owner) {
      col = (await this.collections()).find((c) => c.id === collectionId);
      if (!col) throw new PeerError(`collection ${collectionId} is not among the account's collections`);
    }
    this.target = { collectionId, gid: gid || '', nodeUdid: nodeUdid || col.hostUdid, owner: owner || col.owner,
      path: col ? col.path : '', rootId: col ? col.fileId : '' };
    this.metadata = null;
    this.seqno = 0;
    this.link = new PeerLink({ gw: this.gw, nodeUser: this.target.owner, nodeUdid: this.target.nodeUdid, collectionId, gid,
      iceServers: this.iceServers(), relayOnly: this.opts.relayOnly, peerConnection: this.opts.peerConnection, timeoutMs: this.opts.timeoutMs, log: this.log });
    try {
      await this.link.open();
    } catch (e) {
      const link = this.link;
      this.link = null;
      await link.close().catch(() => {});
      throw e;
    }
    return { op: 'connect', collectionId, udid: this.target.nodeUdid, response: 'accept' };
  }

  requireLink() {
    if (!this.link) throw new PeerError('not connected to a node (use connect first)');
    return this.link;
  }

  common() {
    return { collectionId: this.target.collectionId, gid: this.target.gid, timeoutMs: this.opts.timeoutMs };
  }

  // A file's id from its path relative to the collection: from the synced metadata when there is
  // one, else computed the way the node names listing entries (MD5 of owner identity + full path).
  resolve(rel) {
    const clean = rel.split('/').filter(Boolean).join('/');
    if (this.metadata) {
      const node = sessions.findByPath(this.metadata, clean);
      if (node) return { fileId: node.fileId, node };
    }
    if (!this.target.path) throw new PeerError(`cannot resolve ${rel}: the collection's folder is unknown`);
    return { fileId: md5Hex(`${this.target.owner}${this.target.path}/${clean}`), node: null };
  }

  // The local copy of a collection file (the node runs on this machine in tests and the demo).
  localSource(rel) {
    if (!this.target.path) return null;
    const p = path.join(this.target.path, rel);
    return fs.existsSync(p) ? p : null;
  }

  async sync({ md5 } = {}) {
    const r = await sessions.syncMetadata(this.requireLink(), { ...this.common(), md5 });
    if (r.response === 'accept') this.metadata = r.doc;
    return r;
  }

  // o: fileId or path; source; out; download; nochange (send the md5 the metadata holds);
  // md5; viaSignalling; onProgress; collectionId (another collection than the connection's);
  // ackOnly (the accept-ack alone, without an offer first)
  async fetch(o) {
    const link = this.requireLink();
    let { fileId } = o;
    let source = o.source;
    let md5 = o.md5;
    if (!fileId) {
      const r = this.resolve(o.path);
      fileId = r.fileId;
      if (!source) source = this.localSource(o.path);
      if (o.nochange && !md5) {
        if (!this.metadata) await this.sync();
        const node = this.metadata ? sessions.findByPath(this.metadata, o.path) : null;
        if (!node) throw new PeerError(`${o.path} is not in the collection's metadata`);
        md5 = node.md5;
      }
    }
    return sessions.fetchFile(link, { ...this.common(), ...(o.collectionId ? { collectionId: o.collectionId } : {}), fileId, source, md5,
      download: o.download, out: o.out, keepData: !!o.out || !!o.keepData, viaSignalling: o.viaSignalling, onProgress: o.onProgress,
      ackOnly: o.ackOnly });
  }

  // o: file, name, mime, onProgress; fileId (default: a fresh one); timeoutMs; oversend, stopAfter,
  // stallAfter and onStall (see sessions.uploadFile)
  async upload(o) {
    const { file, name, mime, onProgress, fileId, timeoutMs, oversend, stopAfter, stallAfter, onStall } = o;
    return sessions.uploadFile(this.requireLink(), { ...this.common(), ...(timeoutMs ? { timeoutMs } : {}), file, name, mime, onProgress,
      fileId, oversend, stopAfter, stallAfter, onStall });
  }

  // Sends one control message on the signalling channel exactly as given and resolves with the
  // first message that matches (default: one of the same session carrying a response), or null
  // when none comes within timeoutMs.
  async exchange(msg, { match, timeoutMs = this.opts.timeoutMs } = {}) {
    const link = this.requireLink();
    const mark = link.signalling.mark();
    link.sendSignal(msg);
    const want = match || ((m) => m.session === msg.session && !!m.response);
    try {
      return await link.signalling.nextSignal(want, { since: mark, timeoutMs, what: `${msg.session} answer` });
    } catch (e) {
      if (e.reason === 'timeout') return null;
      throw e;
    }
  }

  async stream(o) {
    let { fileId } = o;
    let source = o.source;
    if (!fileId) {
      fileId = this.resolve(o.path).fileId;
      if (!source) source = this.localSource(o.path);
    }
    this.seqno += 1;
    return sessions.streamRange(this.requireLink(), { ...this.common(), fileId, start: o.start, end: o.end, source, seqno: this.seqno, onProgress: o.onProgress });
  }

  // Ranges asked back to back (see sessions.streamRanges). o: fileId or path; ranges [{ start, end }],
  // numbered here as stream() numbers its requests; source.
  async streamRanges(o) {
    let { fileId } = o;
    let source = o.source;
    if (!fileId) {
      fileId = this.resolve(o.path).fileId;
      if (!source) source = this.localSource(o.path);
    }
    const ranges = o.ranges.map(({ start, end }) => ({ start, end, seqno: ++this.seqno }));
    return sessions.streamRanges(this.requireLink(), { ...this.common(), fileId, ranges, source });
  }

  async streamClose(o) {
    const fileId = o.fileId || this.resolve(o.path).fileId;
    const closed = await sessions.streamClose(this.requireLink(), { ...this.common(), fileId });
    return { op: 'stream-close', fileId, response: 'accept', closed };
  }

  // Plays a whole media file by range requests (see sessions.playFile). The size comes from the
  // synced metadata, so a sync must come first. o: fileId or path; rangeSize (default 1 MiB);
  // order "sequential" (default) or "random"; source (default for path: the file under the
  // collection's folder, when it exists here); onProgress(done, total).
  async play(o) {
    const link = this.requireLink();
    const what = o.path || o.fileId;
    if (!what) throw new PeerError('play needs a file id or a path');
    if (!this.metadata) throw new PeerError(`cannot play ${what}: its size comes from the collection's metadata, sync first`);
    const node = o.path ? sessions.findByPath(this.metadata, o.path) : sessions.findById(this.metadata, o.fileId);
    if (!node) throw new PeerError(`${what} is not in the collection's metadata`);
    if (node.type === 'folder') throw new PeerError(`${what} is a folder`);
    const size = Number(node.size);
    if (!Number.isSafeInteger(size) || size < 0) throw new PeerError(`the metadata gives no size for ${what}: ${JSON.stringify(node.size)}`);
    const source = o.source || (o.path ? this.localSource(o.path) : null);
    const r = await sessions.playFile(link, { ...this.common(), fileId: node.fileId, name: node.name, size, rangeSize: o.rangeSize,
      order: o.order, source, onProgress: o.onProgress, nextSeqno: () => ++this.seqno });
    return { ...r, name: node.name, size, verified: !!source };
  }

  // o: folderId, or folder (path relative to the collection; "" = the collection itself); outDir
  // (the PNGs are written there, the folder is created when missing)
  async thumbnails(o = {}) {
    let folderId = o.folderId;
    if (!folderId) {
      if (o.folder) folderId = this.resolve(o.folder).fileId;
      else folderId = this.target.rootId || (this.metadata && this.metadata.fileId);
      if (!folderId) throw new PeerError('the collection\'s root id is unknown: give --folder-id');
    }
    return sessions.thumbnails(this.requireLink(), { ...this.common(), ...(o.timeoutMs ? { timeoutMs: o.timeoutMs } : {}), folderId, outDir: o.outDir,
      onProgress: o.onProgress });
  }

  async disconnect() {
    if (!this.link) return null;
    const link = this.link;
    this.link = null;
    await link.close();
    return { op: 'close', response: 'accept' };
  }

  async close() {
    await this.disconnect().catch(() => {});
    this.gw.close();
  }
}

module.exports = { Phone };
