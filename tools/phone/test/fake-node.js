'use strict';
// A minimal home server for the phone's loopback tests: signs in through the gateway like a node,
// admits the phone, answers its WebRTC offer with node-datachannel and serves one folder with the
// file, upload, media-stream, thumbnail and metadata sessions. It follows the message shapes the
// node uses, so the phone's side of every session runs for real; it is not the node.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const ndc = require('node-datachannel');
const { GatewayClient } = require('../lib/gateway-client');
const { writeZip } = require('../lib/zip');
const { fakePngHeader } = require('../lib/png');

const SLICE = 262144;
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');

class FakeNode {
  // opts: url, ca, ccode, mobile, udid, collectionId, folder, uploads (folder), refuse (set of
  // "session:type" that get a reject)
  constructor(opts) {
    this.o = opts;
    this.owner = `+${opts.ccode}${opts.mobile}`;
    this.gw = new GatewayClient({ url: opts.url, ca: opts.ca, ccode: opts.ccode, mobile: opts.mobile, udid: opts.udid, homeServer: true, device: 'mac' });
    this.peers = new Map();
    this.received = [];
    this.uploaded = [];
    this.completeFirst = false;  // sends "complete" before a file's data (a fault the phone must catch)
    // Serves the first range of a stream channel only after this many more have come and been
    // served (a node that puts the range asked first last); 0 serves them in the order asked.
    this.holdFirstRange = 0;
  }

  async start() {
    await this.gw.signIn();
    this.gw.on('relay', (m) => {
      try {
        this.onRelay(m);
      } catch (e) {
        this.received.push({ error: e.message });
      }
    });
    return this;
  }

  stop() {
    for (const p of this.peers.values()) p.pc.close();
    this.peers.clear();
    this.gw.close();
  }

  fileId(rel) {
    return md5(`${this.owner}${path.join(this.o.folder, rel)}`);
  }

  listing() {
    const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).map((e) => {
      const full = path.join(dir, e.name);
      const node = { name: e.name, fileId: md5(`${this.owner}${full}`) };
      if (e.isDirectory()) return { ...node, type: 'folder', path: full, children: walk(full) };
      const st = fs.statSync(full);
      return { ...node, type: 'file', path: dir, size: st.size, mime: 'application/octet-stream', md5: md5(`${st.size}${st.mtimeMs}`) };
    });
    return { cid: this.o.collectionId, fileId: md5(`${this.owner}${this.o.folder}`), path: this.o.folder, type: 'collection',
      md5: 'collection-digest', children: walk(this.o.folder) };
  }

  findFile(fileId) {
    const find = (n) => {
      for (const c of n.children || []) {
        if (c.fileId === fileId) return c;
        const hit = c.type === 'folder' ? find(c) : null;
        if (hit) return hit;
      }
      return null;
    };
    const root = this.listing();
    return fileId === root.fileId ? root : find(root);
  }

  relay(to, msg) {
    this.gw.relay(to, { ...msg, from_user: this.owner, from_udid: this.o.udid }, msg.to_udid || '');
  }

  onRelay(m) {
    if (m.from_udid === this.o.udid) return;
    if (m.session === 'init_peer_connection' && m.type === 'offer') {
      const ok = m.collection_id === this.o.collectionId;
      this.relay(m.from_user, { req_id: crypto.randomUUID(), session: m.session, type: 'answer', collection_id: m.collection_id,
        response: ok ? 'accept' : 'reject', ...(ok ? { from_mobile: this.owner } : { reason: 'Not a host' }), to_udid: m.from_udid });
    } else if (m.session === 'homeserver_info' && m.type === 'offer') {
      this.relay(this.owner, { session: 'homeserver_info', type: 'answer', to_udid: m.from_udid, system_id: '"sys-1"',
        rows: [{ udid: this.o.udid, is_hs: true, collection_ids: [this.o.collectionId] }] });
    } else if (m.session === 'peer_connection' && m.type === 'offer') {
      this.openPeer(m);
    } else if (m.session === 'peer_connection' && m.type === 'candidate') {
      const p = this.peers.get(`${m.from_user}#${m.from_udid}`);
      if (p) p.pc.addRemoteCandidate(m.candidate.candidate, p.mid);
    }
  }

  openPeer(m) {
    const key = `${m.from_user}#${m.from_udid}`;
    const pc = new ndc.PeerConnection('fake-node', { iceServers: [] });
    const peer = { pc, user: m.from_user, udid: m.from_udid, mid: /a=mid:(\S+)/.exec(m.data.sdp)?.[1] ?? '0', nextId: 0, channels: new Map() };
    this.peers.set(key, peer);
    // The answer and candidates are edited the way the node edits them before relaying.
    pc.onLocalDescription((sdp, type) => {
      if (type !== 'answer') return;
      const edited = sdp.split('setup:actpass').join('setup:active').split('a=bundle-only\r\n').join('').split('a=sendrecv\r\n').join('');
      peer.ufrag = /a=ice-ufrag:(\S+)/.exec(edited)?.[1] ?? '';
      this.relay(peer.user, { req_id: crypto.randomUUID(), session: 'peer_connection', collection_id: m.collection_id,
        data: { type, sdp: edited }, type: 'answer', response: 'accept', toudid: peer.udid });
    });
    pc.onLocalCandidate((candidate) => this.relay(peer.user, { req_id: crypto.randomUUID(), session: 'peer_connection', type: 'candidate',
      candidate: { candidate: `${candidate.replace(/a=/g, '')}${peer.ufrag ? ` ufrag ${peer.ufrag}` : ''}`, sdpMLineIndex: 0, sdpMid: peer.mid } }));
    // The offer first: a channel created before it would make this side send an offer of its own.
    pc.setRemoteDescription(m.data.sdp, 'offer');
    peer.sig = this.channel(peer, 'signalling', null);
  }

  // A negotiated channel with the next stream id; onOpen runs once it is open.
  channel(peer, label, onOpen) {
    peer.nextId += 2;
    const dc = peer.pc.createDataChannel(label, { negotiated: true, id: peer.nextId });
    const ch = { label, dc, upload: null };
    ch.opened = new Promise((resolve) => dc.onOpen(resolve));
    peer.channels.set(label, ch);
    ch.opened.then(() => {
      if (label !== 'signalling') this.signal(peer, { session: 'notify', client: 'homeserver', msg: `Data channel opened. channel_id: ${label}` });
      if (onOpen) onOpen(ch);
    });
    dc.onClosed(() => {
      peer.channels.delete(label);
      if (label === 'signalling') {
        this.peers.delete(`${peer.user}#${peer.udid}`);
        peer.pc.close();
      }
    });
    dc.onMessage((data) => {
      try {
        this.onMessage(peer, ch, data);
      } catch (e) {
        this.received.push({ error: e.message });
      }
    });
    return ch;
  }

  signal(peer, msg) {
    const s = peer.channels.get('signalling');
    if (s && s.dc.isOpen()) s.dc.sendMessage(JSON.stringify({ type: 'signal', msg }));
  }

  sendFile(ch, file, { fileId, start = 0, end = null, streaming = false, seqno = 0 }) {
    const size = fs.statSync(file).size;
    const fileSize = streaming ? end + 1 : size;
    const chunks = fileSize >= SLICE ? Math.ceil((fileSize - start) / SLICE) : 1;
    const sliceSize = fileSize >= SLICE ? SLICE : fileSize;
    ch.dc.sendMessage(JSON.stringify({ id: crypto.randomUUID(), fileId, mimetype: 'application/octet-stream', isStreaming: streaming, first: true,
      startByte: start, seqno, filename: path.basename(file), filesize: fileSize, streamFileSize: streaming ? size : 0,
      collectionId: this.o.collectionId, chunks, type: 'file', last: chunks === 1 }));
    const data = fs.readFileSync(file);
    for (let s = start, n = 0; n < chunks; n++) {
      const e = Math.min(s + sliceSize, fileSize);
      ch.dc.sendMessageBinary(data.subarray(s, e));
      s = e;
    }
  }

  onMessage(peer, ch, data) {
    if (typeof data !== 'string') {
      const up = ch.upload;
      up.parts.push(Buffer.from(data));
      up.got += data.length;
      if (up.got >= up.header.filesize) {
        const buf = Buffer.concat(up.parts);
        fs.writeFileSync(path.join(this.o.uploads, up.header.filename), buf);
        this.uploaded.push(up.header.filename);
        this.signal(peer, { session: 'notify', fileId: up.header.fileId, data: { type: 'stats', what: 'file', action: 'completed',
          more: `${peer.user}#${peer.udid} :: File receive completed id: x, fs: ${buf.length}, fn: ${up.header.filename}, duration: 1, speed: 0 Mbps` } });
      }
      return;
    }
    const j = JSON.parse(data);
    if (j.type === 'file') {
      ch.upload = { header: j, parts: [], got: 0 };
      this.signal(peer, { session: 'notify', fileId: j.fileId, msg: `File downloading started (HS) id: x, fs: ${j.filesize}, fn: ${j.filename}` });
      return;
    }
    const m = j.msg;
    this.received.push(m);
    const q = m.query || {};
    const resp = { session: m.session, collection_id: m.collection_id, ...(m.gid ? { gid: m.gid } : {}) };
    const refused = (this.o.refuse || new Set()).has(`${m.session}:${m.type}`);
    if (m.session === 'file' && m.type === 'close') {
      const target = peer.channels.get(m.file_id);
      if (target && target !== ch && !target.virtual) target.dc.close();
      if (target && target.virtual) peer.channels.delete(m.file_id);
      ch.dc.close();
      return;
    }
    if (m.session === 'file' && q.uploading === 'true') {
      if (refused) return this.signal(peer, { ...resp, response: 'reject', response_details: { reason: 'Permission denied' } });
      this.signal(peer, { ...resp, response: 'accept', response_details: { file_id: q.file_id, file_name: q.file_name, uploading: 'true', from_udid: this.o.udid } });
      this.channel(peer, q.file_id, () => this.signal(peer, { ...m, req_id: crypto.randomUUID(), type: 'answer', response: 'accept-ack',
        response_details: { ...q, reason: 'Data channel opened. Send the the file.' }, query: undefined }));
      return undefined;
    }
    if (m.session === 'file' && m.type === 'offer') {
      const f = this.findFile(q.file_id);
      const answer = { ...resp, type: 'answer', fileId: q.file_id };
      if (refused || !f) return this.signal(peer, { ...answer, response: 'reject', response_details: { reason: refused ? 'Permission denied' : 'File not found' } });
      const details = { file_id: q.file_id, file_name: f.name };
      if (q.md5 && q.md5 === f.md5 && q.download !== 'true') return this.signal(peer, { ...answer, response: 'nochange', response_details: { ...details, reason: 'No change. File md5 synced' } });
      Object.assign(details, { file_size: f.size, file_mime: f.mime, file_path: f.path, collection_id: m.collection_id, md5: f.md5 });
      if (q.download === 'true') details.download = 'accept';
      return this.signal(peer, { ...answer, response: 'accept', response_details: details });
    }
    if ((m.session === 'file' || m.session === 'thumbnails') && m.type === 'answer' && String(m.response).includes('accept-ack')) {
      const fileId = m.response_details.file_id;
      const sendData = (c) => {
        if (m.session === 'thumbnails') {
          const zipFile = path.join(this.o.uploads, `${fileId}_thumb.zip`);
          this.sendFile(c, zipFile, { fileId });
        } else {
          const f = this.findFile(fileId);
          this.sendFile(c, path.join(f.path, f.name), { fileId });
        }
      };
      const complete = () => this.signal(peer, { req_id: crypto.randomUUID(), session: 'file', type: 'complete', collection_id: m.collection_id,
        file_id: fileId, chunk_count: '1/1', time_taken: 1 });
      const send = (c) => {
        if (!this.completeFirst) {
          sendData(c);
          complete();
          return;
        }
        // A faulty node: "complete" well ahead of the data.
        complete();
        setTimeout(() => sendData(c), 200);
      };
      const existing = peer.channels.get(fileId);
      if (existing) send(existing);
      else if (m.useSignallingChannelForMedia === 'true') {
        // The node still numbers and keeps such a channel; its data goes over signalling.
        peer.nextId += 2;
        const virtual = { label: fileId, dc: peer.channels.get('signalling').dc, virtual: true };
        peer.channels.set(fileId, virtual);
        send(virtual);
      } else this.channel(peer, fileId, send);
      return undefined;
    }
    if (m.session === 'mediastream' && m.type === 'request') {
      if (refused) return this.signal(peer, { ...resp, type: 'answer', response: 'reject', response_details: { reason: 'Permission denied' } });
      const f = this.findFile(m.file_id);
      const send = (c) => this.sendFile(c, path.join(f.path, f.name), { fileId: m.file_id, start: Number(m.start_byte), end: Number(m.end_byte),
        streaming: true, seqno: Number(m.seqno) });
      // Ranges asked back to back go out one after another, once the channel is open.
      let c = peer.channels.get(m.file_id);
      if (!c) {
        c = this.channel(peer, m.file_id, null);
        c.ranges = c.opened;
        if (this.holdFirstRange) {
          c.held = { send: () => send(c), left: this.holdFirstRange };
          return undefined;
        }
      }
      const then = (fn) => { c.ranges = c.ranges.then(fn).catch((e) => this.received.push({ error: e.message })); };
      then(() => send(c));
      if (c.held && --c.held.left === 0) {
        then(c.held.send);
        c.held = null;
      }
      return undefined;
    }
    if (m.session === 'mediastream' && m.type === 'close') {
      const target = peer.channels.get(m.file_id);
      if (target) target.dc.close();
      return undefined;
    }
    if (m.session === 'thumbnails' && m.type === 'offer') {
      if (refused) return undefined; // not a host: no answer at all
      const folder = this.findFile(q.file_id);
      const images = (folder.children || []).filter((c) => c.type === 'file' && /\.(png|jpg)$/i.test(c.name))
        .map((c) => ({ name: `${c.fileId}_thumb.${c.name.split('.').pop()}`, data: fakePngHeader(96, 72) }));
      const zipFile = path.join(this.o.uploads, `${q.file_id}_thumb.zip`);
      fs.writeFileSync(zipFile, writeZip(images));
      return this.signal(peer, { ...resp, gid: m.gid || '', type: 'answer', response: 'accept',
        response_details: { file_id: q.file_id, filesize: fs.statSync(zipFile).size, filename: zipFile, fileCount: 1 } });
    }
    if (m.session === 'syncmetadata' && m.type === 'offer') {
      const doc = this.listing();
      const base = { ...resp, gid: m.gid || '', type: 'answer' };
      if (q.md5 === doc.md5) return this.signal(peer, { ...base, response: 'reject', response_details: { file_id: doc.fileId, reason: 'Metadata uptodate' } });
      this.signal(peer, { ...base, response: 'accept', response_details: { file_id: doc.fileId } });
      this.signal(peer, { ...base, type: 'data', response_details: { file_id: doc.fileId }, data: doc, chunk_count: '1/1' });
      this.signal(peer, { ...base, type: 'complete', response_details: { file_id: doc.fileId }, chunk_count: '1/1' });
    }
    return undefined;
  }
}

module.exports = { FakeNode };
