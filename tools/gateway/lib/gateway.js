'use strict';
// The stand-in cloud gateway: a secure WebSocket server that speaks the node's gateway protocol
// (clear lookup, then enciphered XML documents), keeps the accounts of a scenario, registers,
// authorises and logs in nodes and phones, answers the account-data requests, sends keep-alives,
// forwards relay messages between devices and records every frame it receives, in clear.
const crypto = require('node:crypto');
const https = require('node:https');
const fs = require('node:fs');
const { EventEmitter } = require('node:events');
const { WebSocketServer } = require('ws');
const cipher = require('./cipher');
const xml = require('./xml');
const sc = require('./scenario');

const TERMINATOR = '\r\n\r\n';
const SUBPROTOCOL = 'TLSv1.2';
const PATH = '/tfgw';
const LOG_LIMIT = 20000;
const MAX_FRAME = 4 * 1024 * 1024;

// Requests a device may send before it has logged in.
const BEFORE_LOGIN = new Set(['register', 'registerhomeserver', 'login', 'serverka']);

function between(text, start, end) {
  const a = text.indexOf(start);
  if (a < 0) return null;
  const b = text.indexOf(end, a + start.length);
  return b < 0 ? null : text.slice(a + start.length, b);
}

// Secrets never reach the frame log: the values of these elements are masked there.
const SECRET = /<(password|ctoken|sessionid|authcode)>[^<]*<\/\1>/g;
function maskDocument(doc) {
  return doc.replace(SECRET, '<$1>***</$1>');
}
function maskFields(fields) {
  const out = { ...fields };
  for (const k of ['password', 'ctoken', 'sessionid', 'authcode']) if (out[k]) out[k] = '***';
  return out;
}

function b64(text) {
  return Buffer.from(String(text), 'utf8').toString('base64');
}

function nowText() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

const round = (ms) => Math.round(ms * 10) / 10;
const emptyKaTimes = () => ({ count: 0, total: 0, last: 0, max: 0 });
const kaFigures = (t) => ({ count: t.count, max: round(t.max), last: round(t.last), mean: t.count ? round(t.total / t.count) : 0 });

class Gateway extends EventEmitter {
  constructor({ scenario, keepaliveMs, log = () => {} } = {}) {
    super();
    this.scenario = scenario || sc.normalise({});
    this.keepaliveMs = keepaliveMs || this.scenario.keepalive_ms;
    this.log = log;
    this.conns = new Map();
    this.nextConnId = 1;
    this.frames = [];
    this.seq = 0;
    this.tid = 0;
    this.faults = { refuse: null, delays: new Map(), keepalive: true, registerFailures: { count: 0, message: '' } };
    this.server = null;
    this.wss = null;
    this.port = 0;
  }

  // --- lifecycle -------------------------------------------------------------------------------

  async start({ host = '127.0.0.1', port = 0, cert, key }) {
    this.server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key), minVersion: 'TLSv1.2' });
    // Refusing new connections: drop the TCP connection as soon as it is accepted.
    this.server.on('connection', (sock) => {
      if (this.faults.refuse === 'reset') sock.destroy();
    });
    this.server.on('request', (req, res) => {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
    });
    this.server.on('tlsClientError', (err) => this.log(`TLS error: ${err.message}`));
    this.wss = new WebSocketServer({
      noServer: true,
      maxPayload: MAX_FRAME,
      handleProtocols: (protocols) => (protocols.has(SUBPROTOCOL) ? SUBPROTOCOL : false),
    });
    this.server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, 'https://gateway');
      if (this.faults.refuse === 'http') {
        socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      if (url.pathname !== PATH) {
        socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, req));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
    return this.port;
  }

  async stop() {
    for (const c of this.conns.values()) {
      this.stopKeepalive(c);
      c.ws.terminate();
    }
    this.conns.clear();
    if (this.wss) this.wss.close();
    if (this.server) {
      this.server.closeAllConnections?.();
      await new Promise((r) => this.server.close(() => r()));
    }
    this.server = null;
  }

  accept(ws, req) {
    const conn = {
      id: this.nextConnId++, ws, remote: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
      protocol: ws.protocol, sessionId: null, key: null, udid: '', ccode: '', mobile: '', identity: '',
      kind: null, account: null, registered: false, online: false, chain: Promise.resolve(),
      kaTimer: null, kaStopped: false, kaSent: 0, kaAnswered: 0, lastKaAt: null,
      // When each keep-alive not answered yet left, oldest first, and how long the answers took.
      kaWaiting: [], kaTimes: emptyKaTimes(),
    };
    this.conns.set(conn.id, conn);
    this.log(`conn ${conn.id}: open from ${conn.remote} (subprotocol "${conn.protocol}")`);
    ws.on('message', (data, isBinary) => {
      try {
        this.onMessage(conn, data, isBinary);
      } catch (e) {
        // Nothing a client sends may stop the gateway.
        this.record(conn, 'in', { error: `internal error: ${e.message}` });
        this.log(`conn ${conn.id}: internal error: ${e.stack}`);
      }
    });
    ws.on('close', () => this.onClose(conn));
    ws.on('error', (e) => this.log(`conn ${conn.id}: socket error: ${e.message}`));
    this.emit('connection', conn);
  }

  onClose(conn) {
    if (!this.conns.has(conn.id)) return;
    this.conns.delete(conn.id);
    this.stopKeepalive(conn);
    this.log(`conn ${conn.id}: closed (${conn.identity || 'anonymous'} ${conn.udid})`);
    this.record(conn, 'event', { event: 'closed' });
    if (conn.online) this.announceDevice(conn, '0');
  }

  // --- frame log -------------------------------------------------------------------------------

  record(conn, dir, entry) {
    const e = { seq: ++this.seq, time: Date.now(), dir, conn: conn ? conn.id : 0, udid: conn ? conn.udid : '',
      identity: conn ? conn.identity : '', ...entry };
    this.frames.push(e);
    if (this.frames.length > LOG_LIMIT) this.frames.splice(0, this.frames.length - LOG_LIMIT);
    this.emit('frame', e);
    return e;
  }

  // --- receiving -------------------------------------------------------------------------------

  onMessage(conn, data, isBinary) {
    if (isBinary) {
      this.record(conn, 'in', { error: 'binary frame', bytes: data.length });
      return;
    }
    const text = data.toString('utf8');
    if (text.includes('<getgateway>')) {
      let root;
      try {
        root = xml.parse(text);
      } catch (e) {
        this.record(conn, 'in', { kind: 'clear', raw: text, error: `not XML: ${e.message}` });
        return;
      }
      this.record(conn, 'in', { kind: 'clear', action: root.name, fields: xml.fields(root), document: text });
      if (root.name === 'getgateway') this.handleLookup(conn, xml.fields(root));
      return;
    }
    const body = between(text, '<payload>', '</payload>');
    if (body === null) {
      this.record(conn, 'in', { raw: text.slice(0, 2000), error: 'no <payload> element' });
      this.sendError(conn, '', 'Expected a <payload> frame');
      return;
    }
    if (!conn.key) {
      this.record(conn, 'in', { raw: text.slice(0, 2000), error: 'payload before gateway lookup' });
      return;
    }
    const plain = cipher.decrypt(cipher.base64Decode(body), conn.key);
    if (!plain) {
      this.record(conn, 'in', { raw: text.slice(0, 2000), error: 'payload does not decipher' });
      this.sendError(conn, '', 'Payload does not decipher');
      return;
    }
    const doc = plain.toString('utf8');
    let root;
    try {
      root = xml.parse(doc);
    } catch (e) {
      this.record(conn, 'in', { kind: 'payload', document: doc, error: `not XML: ${e.message}` });
      this.sendError(conn, '', 'Payload is not XML');
      return;
    }
    const fields = xml.fields(root);
    // A device's first request names it before the session knows who it is.
    const entry = { kind: 'payload', action: root.name, fields: maskFields(fields), document: maskDocument(doc) };
    if (!conn.udid && fields.udid) entry.udid = fields.udid;
    if (root.name === 'relay' && fields.payload) {
      try {
        entry.relay = JSON.parse(cipher.base64Decode(fields.payload).toString('utf8'));
      } catch {
        entry.relay = null;
      }
    }
    this.record(conn, 'in', entry);
    this.dispatch(conn, root.name, fields, root);
  }

  dispatch(conn, action, f, root) {
    if (conn.udid && (f.udid !== conn.udid || f.ccode !== conn.ccode || f.mobile !== conn.mobile) && action !== 'register') {
      this.log(`conn ${conn.id}: ${action} names ${f.udid}/${f.ccode}/${f.mobile}, signed in as ${conn.udid}/${conn.ccode}/${conn.mobile}`);
      this.sendError(conn, action, 'Identity does not match the session');
      return;
    }
    if (!conn.online && !BEFORE_LOGIN.has(action)) {
      this.sendError(conn, action, 'Not logged in');
      return;
    }
    const handler = {
      register: this.onRegister, registerhomeserver: this.onRegister, login: this.onLogin, serverka: this.onServerKa,
      relay: this.onRelay, authorize: this.onAuthorize, rejecthomeserver: this.onRemoveNode, deletehomeserver: this.onRemoveNode,
      unregister: this.onUnregister, dndhomeserver: this.onDnd, updateuserusage: this.onUsage,
      createcollection: this.onCreateCollection, updatecollectioninfo: this.onUpdateCollectionInfo,
      mocreatecollection: this.onMoCreateCollection,
      gethosts: this.onAccountData, getcontacts: this.onAccountData, getgroups: this.onAccountData,
      getgroupcontacts: this.onAccountData, getcollections: this.onAccountData, getcollectionpermissions: this.onAccountData,
    }[action];
    if (!handler) {
      this.sendError(conn, action, `Unknown action ${action}`);
      return;
    }
    handler.call(this, conn, f, action, root);
  }

  // --- sending ---------------------------------------------------------------------------------

  delayFor(action) {
    if (this.faults.delays.has(action)) return this.faults.delays.get(action);
    return this.faults.delays.get('*') || 0;
  }

  // Sends a frame; answers to a request are held back by the delay set for that request's action.
  // Frames to one connection keep their order, delayed or not.
  sendFrame(conn, frame, meta, answerTo) {
    const ms = answerTo ? this.delayFor(answerTo) : 0;
    conn.chain = conn.chain.then(async () => {
      if (ms > 0) await new Promise((r) => setTimeout(r, ms));
      if (conn.ws.readyState !== conn.ws.OPEN) return;
      this.record(conn, 'out', meta);
      // Timed from here, when the frame leaves: a delay set on the gateway is not the client's.
      if (meta.action === 'serverka') conn.kaWaiting.push(performance.now());
      conn.ws.send(frame);
    }).catch((e) => this.log(`conn ${conn.id}: send failed: ${e.message}`));
  }

  // Enciphers and sends one document. body: an object of fields (see xml.element).
  send(conn, action, body, answerTo) {
    const doc = xml.element(action, body || null) + TERMINATOR;
    this.sendDocument(conn, doc, answerTo);
  }

  sendDocument(conn, doc, answerTo) {
    if (!conn.key) return false;
    const tid = ++this.tid;
    const payload = cipher.base64Encode(cipher.encrypt(doc, conn.key));
    let action = '';
    try {
      action = xml.parse(doc).name;
    } catch {
      action = '';
    }
    this.sendFrame(conn, `<tid>${tid}</tid><payload>${payload}</payload>${TERMINATOR}`, { kind: 'payload', action, tid, document: maskDocument(doc) }, answerTo);
    return true;
  }

  sendError(conn, action, reason) {
    this.log(`conn ${conn.id}: ${reason}`);
    if (conn.key) this.send(conn, 'error', { status: 'failure', action, reason }, action || '*');
  }

  // --- lookup, registration, login -------------------------------------------------------------

  handleLookup(conn, f) {
    conn.sessionId = crypto.randomBytes(16).toString('hex');
    conn.key = cipher.sessionKey(conn.sessionId);
    conn.lookupHs = f.hs === 'true';
    const tid = ++this.tid;
    const gwip = this.scenario.gwip || '127.0.0.1';
    const gwport = this.scenario.gwport || String(this.port);
    const doc = xml.element('getgateway', { status: 'success', sessionid: conn.sessionId, gwip, gwport, tid }) + TERMINATOR;
    this.sendFrame(conn, doc, { kind: 'clear', action: 'getgateway', tid, document: maskDocument(doc) }, 'getgateway');
  }

  onRegister(conn, f, action) {
    // A failure's reason travels Base64-encoded: the node shows it decoded.
    const answer = (status, message, extra = {}) => this.send(conn, 'register', {
      status, message: status === 'failure' ? cipher.base64Encode(message) : message, authcode: '', latestversioncode: '01', latestversionname: '1.0.01', code: status === 'failure' ? '400' : '200',
      versiontype: '0', displayname: extra.displayname || '', hsudid: extra.hsudid || '',
    }, action);
    // A gateway that cannot register nodes for a while (fault set from the control channel).
    const failing = this.faults.registerFailures;
    if (f.ishomeserver === 'true' && failing.count > 0) {
      failing.count--;
      return answer('failure', failing.message);
    }
    const acc = sc.findAccount(this.scenario, f.ccode || '', f.mobile || '');
    if (!acc) return answer('failure', 'Unknown account');
    if (!f.udid) return answer('failure', 'Missing udid');
    if (conn.udid && conn.udid !== f.udid) return answer('failure', 'This connection is registered as another device');
    let status;
    let kind;
    if (f.ishomeserver === 'true') {
      kind = 'node';
      if (acc.phones.some((p) => p.udid === f.udid)) return answer('failure', 'This udid belongs to a phone');
      let node = acc.nodes.find((n) => n.udid === f.udid);
      if (!node) {
        if (acc.unknown_nodes === 'refuse') return answer('failure', 'Unknown home server');
        node = { udid: f.udid, name: cipher.base64Decode(f.displayname || '').toString('utf8') || 'Home server',
          status: acc.unknown_nodes, dnd: 'off', platform: f.hsplatform || 'linux' };
        acc.nodes.push(node);
      }
      status = node.status;
    } else {
      kind = 'phone';
      const phone = acc.phones.find((p) => p.udid === f.udid);
      if (!phone) return answer('failure', 'Unknown device');
      if (phone.authcode && f.authcode !== phone.authcode) return answer('failure', 'Wrong authcode');
      status = 'registered';
    }
    Object.assign(conn, { udid: f.udid, ccode: acc.ccode, mobile: acc.mobile, identity: acc.identity, kind, account: acc,
      registered: status === 'registered' });
    answer(status, status === 'pending' ? 'Waiting for authorisation from your phone' : 'Registered',
      { displayname: b64(acc.display_name), hsudid: kind === 'node' ? f.udid : '' });
    if (status === 'pending') {
      const node = acc.nodes.find((n) => n.udid === f.udid);
      for (const p of this.devicesOf(acc, { kind: 'phone' })) this.send(p, 'homeserverpending', { hsudid: node.udid, hs_name: b64(node.name) });
    }
  }

  deviceStatus(conn) {
    if (conn.kind !== 'node') return 'registered';
    const node = conn.account.nodes.find((n) => n.udid === conn.udid);
    return node ? node.status : 'removed';
  }

  onLogin(conn, f, action) {
    if (!conn.account) return this.send(conn, 'login', { status: 'failure', reason: 'Not registered' }, action);
    if (this.deviceStatus(conn) !== 'registered') {
      return this.send(conn, 'login', { status: 'failure', reason: 'Not authorized' }, action);
    }
    // One session per device: a new login replaces the previous connection of the same device.
    for (const other of this.conns.values()) {
      if (other !== conn && other.udid === conn.udid && other.account === conn.account) {
        this.log(`conn ${other.id}: replaced by conn ${conn.id}`);
        other.online = false;
        other.ws.close(4000, 'replaced by a new login');
      }
    }
    const acc = conn.account;
    conn.online = true;
    conn.devicename = f.devicename || '';
    conn.platform = f.platform || '';
    this.send(conn, 'login', {
      status: 'success', ctoken: crypto.randomBytes(16).toString('hex'), baseurl: this.scenario.base_url,
      baseresturl: this.scenario.base_rest_url, displayname: acc.display_name, udid: conn.udid,
    }, action);
    if (this.scenario.turn) this.send(conn, 'turndetails', { status: 'success', ...this.scenario.turn }, action);
    this.send(conn, 'userprivilege', { status: 'success', ...acc.limits }, action);
    this.startKeepalive(conn);
    this.announceDevice(conn, '1');
  }

  // Tells the account's other online devices that a device came (state 1) or went (state 0).
  announceDevice(conn, state) {
    for (const d of this.devicesOf(conn.account)) {
      if (d === conn) continue;
      this.send(d, 'notify', { selfdevicelist: { status: 'success', udid: conn.udid, state, devicetype: conn.kind || '' } });
    }
  }

  devicesOf(acc, { kind, udid } = {}) {
    const out = [];
    for (const c of this.conns.values()) {
      if (c.online && c.account === acc && (!kind || c.kind === kind) && (!udid || c.udid === udid)) out.push(c);
    }
    return out;
  }

  // --- keep-alive --------------------------------------------------------------------------------

  startKeepalive(conn) {
    this.stopKeepalive(conn);
    conn.kaTimer = setInterval(() => this.sendKeepalive(conn, false), this.keepaliveMs);
    conn.kaTimer.unref?.();
  }

  stopKeepalive(conn) {
    if (conn.kaTimer) clearInterval(conn.kaTimer);
    conn.kaTimer = null;
  }

  sendKeepalive(conn, forced) {
    if (!forced && (!this.faults.keepalive || conn.kaStopped)) return false;
    conn.kaSent++;
    this.send(conn, 'serverka', null);
    return true;
  }

  setKeepaliveInterval(ms) {
    this.keepaliveMs = ms;
    for (const c of this.conns.values()) if (c.kaTimer) this.startKeepalive(c);
  }

  // Answers are matched to keep-alives in order; one never answered makes the later ones count
  // from it, so a lost answer shows as slow ones rather than hiding.
  onServerKa(conn) {
    conn.kaAnswered++;
    conn.lastKaAt = Date.now();
    const sentAt = conn.kaWaiting.shift();
    if (sentAt === undefined) return;
    const ms = performance.now() - sentAt;
    const t = conn.kaTimes;
    t.count++;
    t.total += ms;
    t.last = ms;
    if (ms > t.max) t.max = ms;
  }

  resetKeepaliveTimes(conn) {
    conn.kaTimes = emptyKaTimes();
  }

  // --- phone actions on nodes --------------------------------------------------------------------

  onAuthorize(conn, f, action) {
    const acc = conn.account;
    if (conn.kind !== 'phone') return this.send(conn, 'authorize', { status: 'failure', reason: 'Only a phone of the account can authorise' }, action);
    const node = acc.nodes.find((n) => n.udid === f.hsudid);
    if (!node) return this.send(conn, 'authorize', { status: 'failure', hsudid: f.hsudid || '', reason: 'Unknown home server' }, action);
    this.authorizeNode(acc, node);
    this.send(conn, 'authorize', { status: 'success', hsudid: node.udid, reason: '' }, action);
    return undefined;
  }

  authorizeNode(acc, node) {
    node.status = 'registered';
    for (const d of this.conns.values()) {
      if (d.account === acc && d.udid === node.udid) {
        d.registered = true;
        this.send(d, 'authorize', { status: 'success', hsudid: node.udid, mobile: acc.mobile, ccode: acc.ccode });
      }
    }
  }

  // "rejecthomeserver" (a pending node refused) or "deletehomeserver" (a node removed) from a phone.
  onRemoveNode(conn, f, action) {
    const acc = conn.account;
    if (conn.kind !== 'phone') return this.send(conn, action, { status: 'failure', reason: 'Only a phone of the account can do that' }, action);
    const node = acc.nodes.find((n) => n.udid === f.hsudid);
    if (!node) return this.send(conn, action, { status: 'failure', hsudid: f.hsudid || '', reason: 'Unknown home server' }, action);
    this.removeNode(acc, node, action);
    this.send(conn, action, { status: 'success', hsudid: node.udid, mobile: acc.mobile }, action);
    return undefined;
  }

  removeNode(acc, node, action) {
    acc.nodes.splice(acc.nodes.indexOf(node), 1);
    for (const d of this.conns.values()) {
      if (d.account === acc && d.udid === node.udid) {
        d.registered = false;
        this.send(d, action, { status: 'success', hsudid: node.udid, mobile: acc.mobile });
      }
    }
  }

  onMoCreateCollection(conn, f, action) {
    const acc = conn.account;
    const host = (f.tohostid || '').replace(/^hs-/, '');
    const nodes = this.devicesOf(acc, { kind: 'node', udid: host });
    if (!nodes.length) return this.send(conn, action, { status: 'failure', reason: 'Home server is offline' }, action);
    for (const n of nodes) this.send(n, 'mocreatecollection', { status: 'success', tohostid: f.tohostid, mobile: acc.mobile, collectionname: f.collectionname || '', frommobile: acc.identity });
    return undefined;
  }

  // --- node reports ------------------------------------------------------------------------------

  onUnregister(conn, f, action) {
    const acc = conn.account;
    const type = f.type || '1';
    const node = acc.nodes.find((n) => n.udid === conn.udid);
    if (node && type === '1') acc.nodes.splice(acc.nodes.indexOf(node), 1);
    this.send(conn, 'unregister', { status: 'success', type, udid: conn.udid, mobile: acc.mobile, registereddevices: '' }, action);
  }

  onDnd(conn, f, action) {
    const acc = conn.account;
    const node = acc.nodes.find((n) => n.udid === f.hsudid);
    if (!node || (conn.kind === 'node' && f.hsudid !== conn.udid)) {
      return this.send(conn, 'dndhomeserver', { status: 'failure', hsudid: f.hsudid || '', action: f.action || '' }, action);
    }
    if (f.action !== 'on' && f.action !== 'off') return this.send(conn, 'dndhomeserver', { status: 'failure', hsudid: node.udid, action: f.action || '' }, action);
    node.dnd = f.action;
    // Every online device of the account learns the new state, the requester first.
    this.send(conn, 'dndhomeserver', { status: 'success', hsudid: node.udid, action: node.dnd }, action);
    for (const d of this.devicesOf(acc)) if (d !== conn) this.send(d, 'dndhomeserver', { status: 'success', hsudid: node.udid, action: node.dnd });
    return undefined;
  }

  onUsage(conn, f, action) {
    const acc = conn.account;
    const up = Number(f.upload);
    const down = Number(f.download);
    if (!Number.isFinite(up) || !Number.isFinite(down) || up < 0 || down < 0) {
      return this.send(conn, 'updateuserusage', { status: 'failure', reason: 'upload and download must be numbers', mobile: acc.mobile, hsudid: conn.udid }, action);
    }
    const fmt = (n) => n.toFixed(6);
    acc.limits.used_upload_limit = fmt(Number(acc.limits.used_upload_limit) + up);
    acc.limits.used_download_limit = fmt(Number(acc.limits.used_download_limit) + down);
    acc.usage_reports.push({ udid: conn.udid, upload: f.upload, download: f.download, at: nowText() });
    this.send(conn, 'updateuserusage', { status: 'success', mobile: acc.mobile, hsudid: conn.udid,
      upload: acc.limits.used_upload_limit, download: acc.limits.used_download_limit }, action);
    return undefined;
  }

  onCreateCollection(conn, f, action) {
    const acc = conn.account;
    const name = cipher.base64Decode(f.collectionname || '').toString('utf8');
    const folder = cipher.base64Decode(f.path || '').toString('utf8');
    if (!name || !folder) return this.send(conn, 'createcollection', { status: 'failure', reason: 'collectionname and path are required' }, action);
    const id = `col-${crypto.randomBytes(6).toString('hex')}`;
    const host = f.hostudid || conn.udid;
    const created = nowText();
    const c = { id, name, path: folder, file_id: f.fileid || sc.collectionFileId(acc.identity, folder), host_udid: host, created_at: created };
    acc.collections.push(c);
    acc.created.push({ ...c, by: conn.udid });
    const event = { status: 'success', collectionid: id, collectionname: b64(name), path: b64(folder), fileid: c.file_id,
      udid: host, frommobile: acc.identity, createdtime: created };
    this.send(conn, 'createcollection', event, action);
    for (const d of this.devicesOf(acc)) if (d !== conn) this.send(d, 'notify', { createcollection: event });
    return undefined;
  }

  onUpdateCollectionInfo(conn, f, action) {
    const acc = conn.account;
    let payload = null;
    try {
      payload = JSON.parse(cipher.base64Decode(f.payload || '').toString('utf8'));
    } catch {
      payload = null;
    }
    const known = acc.collections.some((c) => c.id === f.collectionid);
    acc.updates.push({ collectionid: f.collectionid || '', payload, by: conn.udid, at: nowText() });
    this.send(conn, 'updatecollectioninfo', { status: known ? 'success' : 'failure', collectionid: f.collectionid || '' }, action);
  }

  // --- account data ------------------------------------------------------------------------------

  rows(list) {
    return list.length ? { row: list } : null;
  }

  userRow(id) {
    const u = this.scenario.users.get(id);
    return u ? { ccode: u.ccode, mobile: u.mobile } : { ccode: '', mobile: id.replace(/^\+/, '') };
  }

  onAccountData(conn, f, action) {
    const acc = conn.account;
    const S = this.scenario;
    let body;
    switch (action) {
      case 'gethosts': {
        const row = (n) => ({ udid: n.udid, hs_name: b64(n.name), dnd: n.dnd, status: n.status, platform: n.platform,
          online: this.devicesOf(acc, { udid: n.udid }).length ? '1' : '0' });
        body = { type: 'homeservers', status: 'success',
          authorized: this.rows(acc.nodes.filter((n) => n.status === 'registered').map(row)),
          pending: this.rows(acc.nodes.filter((n) => n.status === 'pending').map(row)) };
        break;
      }
      case 'getcontacts':
        body = { type: 'contacts', status: 'success', contacts: this.rows(acc.contacts.map((id) => {
          const u = S.users.get(id);
          return { ...this.userRow(id), display_name: b64(u ? u.display_name : id), status: sc.accountByIdentity(S, id) ? '1' : '0' };
        })) };
        break;
      case 'getgroups':
        body = { type: 'groups', status: 'success', groups: this.rows(acc.groups.map((g) => ({
          id: g.id, name: b64(g.name), ccode: acc.ccode, mobile: acc.mobile, created_at: g.created_at, disabled: g.disabled }))) };
        break;
      case 'getgroupcontacts': {
        const list = [];
        for (const g of acc.groups) {
          for (const m of g.members) {
            list.push({ gid: g.id, ...this.userRow(m.user), joined_at: m.joined_at, updated_at: m.joined_at, mute: m.mute, role: m.role });
          }
        }
        body = { type: 'group_contacts', status: 'success', group_contacts: this.rows(list) };
        break;
      }
      case 'getcollections':
        body = { type: 'collections', status: 'success', collections: this.rows(sc.visibleCollections(S, acc).map(({ owner, c }) => ({
          id: c.id, name: b64(c.name), file_id: c.file_id, host_udid: c.host_udid, path: b64(c.path),
          owner_ccode: owner.ccode, owner_mobile: owner.mobile, created_at: c.created_at }))) };
        break;
      case 'getcollectionpermissions':
        body = { type: 'collection_permissions', status: 'success', collection_permissions: this.rows(acc.permissions.map((p) => ({
          cid: p.collection, ...(p.user ? this.userRow(p.user) : { ccode: '', mobile: '' }), gid: p.group || '',
          permission: p.permission, role: p.role, updated: p.updated }))) };
        break;
      default:
        return;
    }
    this.send(conn, 'wsresponse', body, action);
  }

  // --- relay -------------------------------------------------------------------------------------

  onRelay(conn, f, action) {
    const fail = (reason) => {
      this.log(`conn ${conn.id}: relay refused: ${reason}`);
      this.send(conn, 'relay', { status: 'failure', reason }, action);
    };
    let msg;
    try {
      msg = JSON.parse(cipher.base64Decode(f.payload || '').toString('utf8'));
    } catch {
      return fail('payload is not Base64 JSON');
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return fail('payload is not a JSON object');
    const target = f.tomobile || '';
    const toAcc = sc.accountByIdentity(this.scenario, target);
    if (!toAcc) return fail(`unknown user ${target}`);
    // The sender is who the session says it is, whatever the message claims.
    msg.from_user = conn.identity;
    msg.from_udid = conn.udid;
    const payload = b64(JSON.stringify(msg));
    const toudid = f.toudid || '';
    const targets = this.devicesOf(toAcc, { udid: toudid || undefined });
    if (!targets.length) return fail(toudid ? `device ${toudid} of ${target} is not online` : `${target} has no device online`);
    for (const t of targets) this.send(t, 'relay', { payload, toudid });
    return undefined;
  }

  // --- control helpers ---------------------------------------------------------------------------

  // Connections matching a target: "all", a connection id (number), or an object with any of
  // conn, udid, identity, kind.
  match(target) {
    const all = [...this.conns.values()];
    if (target === undefined || target === null || target === 'all') return all;
    if (typeof target === 'number') return all.filter((c) => c.id === target);
    if (typeof target === 'string') return all.filter((c) => c.udid === target || c.identity === target);
    return all.filter((c) => (target.conn === undefined || c.id === target.conn)
      && (target.udid === undefined || c.udid === target.udid)
      && (target.identity === undefined || c.identity === target.identity)
      && (target.kind === undefined || c.kind === target.kind));
  }

  describe(c) {
    return { conn: c.id, remote: c.remote, subprotocol: c.protocol, udid: c.udid, identity: c.identity, kind: c.kind,
      registered: c.registered, online: c.online, lookup: !!c.key, keepalive: { sent: c.kaSent, answered: c.kaAnswered,
        stopped: c.kaStopped || !this.faults.keepalive, last_answer_at: c.lastKaAt, answer_ms: kaFigures(c.kaTimes),
        waiting_ms: c.kaWaiting.length ? round(performance.now() - c.kaWaiting[0]) : 0 } };
  }

  accountsState() {
    return this.scenario.accounts.map((a) => ({
      identity: a.identity, display_name: a.display_name, nodes: a.nodes, phones: a.phones.map(({ udid, name }) => ({ udid, name })),
      contacts: a.contacts, collections: a.collections, groups: a.groups, permissions: a.permissions, limits: a.limits,
      usage_reports: a.usage_reports, created_collections: a.created, collection_updates: a.updates,
    }));
  }
}

module.exports = { Gateway, TERMINATOR, SUBPROTOCOL, PATH, between };
