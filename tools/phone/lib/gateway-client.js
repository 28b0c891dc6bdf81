'use strict';
// A device's side of the gateway link: the clear lookup, then enciphered request documents with the
// common "udid", "ccode", "mobile" fields, answers parsed from XML, keep-alives answered, relay
// messages decoded. The phone uses it to sign in; the gateway's tests use it as their client.
const fs = require('node:fs');
const { EventEmitter } = require('node:events');
const WebSocket = require('ws');
const cipher = require('../../gateway/lib/cipher');
const xml = require('../../gateway/lib/xml');

const TERMINATOR = '\r\n\r\n';

function between(text, start, end) {
  const a = text.indexOf(start);
  if (a < 0) return null;
  const b = text.indexOf(end, a + start.length);
  return b < 0 ? null : text.slice(a + start.length, b);
}

class GatewayError extends Error {}

// The request document as the node writes it: fields in order, then the three common fields.
function requestDocument(action, fields, self) {
  const pairs = Array.isArray(fields) ? fields : Object.entries(fields || {});
  const all = [...pairs, ['udid', self.udid], ['ccode', self.ccode], ['mobile', self.mobile]];
  return `<${action}>${all.map(([k, v]) => `<${k}>${xml.escapeText(v ?? '')}</${k}>`).join('')}</${action}>${TERMINATOR}`;
}

class GatewayClient extends EventEmitter {
  // opts: url, ca (file path or PEM), ccode, mobile, udid, authcode, homeServer (bool),
  // device ("android"), displayName, autoKeepalive (default true), log(fn)
  constructor(opts) {
    super();
    this.opts = { device: 'android', homeServer: false, autoKeepalive: true, displayName: 'Stand-in phone', ...opts };
    this.self = { udid: opts.udid, ccode: opts.ccode, mobile: opts.mobile };
    this.identity = `+${opts.ccode}${opts.mobile}`;
    this.key = null;
    this.ws = null;
    this.waiters = [];
    this.received = [];
    this.turn = null;
    this.privilege = null;
    this.login = null;
    this.log = opts.log || (() => {});
  }

  connect() {
    const { url, ca } = this.opts;
    const caPem = ca ? (String(ca).includes('-----BEGIN') ? ca : fs.readFileSync(ca)) : undefined;
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, 'TLSv1.2', { ca: caPem, handshakeTimeout: 10000 });
      this.ws = ws;
      const fail = (e) => reject(e instanceof Error ? e : new GatewayError(String(e)));
      ws.once('error', fail);
      ws.once('unexpected-response', (req, res) => fail(new GatewayError(`gateway answered HTTP ${res.statusCode}`)));
      ws.once('open', () => {
        ws.off('error', fail);
        ws.on('error', (e) => this.emit('error', e));
        resolve();
      });
      ws.on('message', (data) => this.onFrame(data.toString('utf8')));
      ws.on('close', (code, reason) => {
        const err = new GatewayError(`gateway connection closed (${code} ${reason})`);
        for (const w of this.waiters.splice(0)) {
          clearTimeout(w.timer);
          w.reject(err);
        }
        this.emit('close', code, String(reason));
      });
    });
  }

  onFrame(text) {
    let doc;
    if (text.includes('<getgateway>')) {
      doc = text;
    } else {
      const body = between(text, '<payload>', '</payload>');
      if (body === null || !this.key) {
        this.emit('bad-frame', text, 'no payload or no key');
        return;
      }
      const plain = cipher.decrypt(cipher.base64Decode(body), this.key);
      if (!plain) {
        this.emit('bad-frame', text, 'does not decipher');
        return;
      }
      doc = plain.toString('utf8');
    }
    let root;
    try {
      root = xml.parse(doc);
    } catch (e) {
      this.emit('bad-frame', doc, e.message);
      return;
    }
    const msg = { action: root.name, fields: xml.fields(root), root, doc, tid: between(text, '<tid>', '</tid>') || '' };
    if (msg.action === 'relay' && msg.fields.payload) {
      try {
        msg.relay = JSON.parse(cipher.base64Decode(msg.fields.payload).toString('utf8'));
      } catch {
        msg.relay = null;
      }
    }
    this.received.push(msg);
    if (msg.action === 'serverka' && this.opts.autoKeepalive && this.key) this.send('serverka', []);
    if (msg.action === 'turndetails') this.turn = msg.fields;
    if (msg.action === 'userprivilege') this.privilege = msg.fields;
    this.log(`<- ${msg.action}`);
    const i = this.waiters.findIndex((w) => w.match(msg));
    if (i >= 0) {
      const [w] = this.waiters.splice(i, 1);
      clearTimeout(w.timer);
      w.resolve(msg);
    }
    this.emit('action', msg);
    if (msg.relay) this.emit('relay', msg.relay, msg.fields.toudid || '');
  }

  // Resolves with the next received document that satisfies match (an action name or a function);
  // with since (an index into received), documents already received count too.
  next(match, { timeoutMs = 10000, since } = {}) {
    const fn = typeof match === 'function' ? match : (m) => m.action === match;
    if (since !== undefined) {
      const hit = this.received.slice(since).find(fn);
      if (hit) return Promise.resolve(hit);
    }
    return new Promise((resolve, reject) => {
      const w = { match: fn, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new GatewayError(`no ${typeof match === 'string' ? `"${match}"` : 'matching'} answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  sendRaw(text) {
    this.ws.send(text);
  }

  send(action, fields) {
    if (!this.key) throw new GatewayError('no payload key yet: look the gateway up first');
    const doc = requestDocument(action, fields, this.self);
    this.log(`-> ${action}`);
    this.ws.send(`<payload>${cipher.base64Encode(cipher.encrypt(doc, this.key))}</payload>${TERMINATOR}`);
  }

  // Sends a request and waits for the answer whose root is answerAction (default: the same word).
  async request(action, fields, answerAction = action, opts = {}) {
    const since = this.received.length;
    this.send(action, fields);
    return this.next((m) => m.action === answerAction || m.action === 'error', { ...opts, since });
  }

  async lookup() {
    const since = this.received.length;
    this.ws.send(`<getgateway><hs>${this.opts.homeServer ? 'true' : 'false'}</hs><device>${this.opts.device}</device></getgateway>${TERMINATOR}`);
    const m = await this.next('getgateway', { since });
    if (m.fields.status !== 'success') throw new GatewayError(`lookup failed: ${m.fields.status}`);
    this.key = cipher.sessionKey(m.fields.sessionid);
    return m.fields;
  }

  async register() {
    const o = this.opts;
    const m = await this.request('register', [
      ['emailid', o.email || ''], ['displayname', Buffer.from(o.displayName).toString('base64')],
      ['givendevice', o.homeServer ? 'web' : o.device], ['hsplatform', o.homeServer ? 'win' : o.device],
      ['clientversionname', '1.0.01'], ['clientversioncode', '01'], ['ishomeserver', o.homeServer ? 'true' : 'false'],
      ...(o.authcode ? [['authcode', o.authcode]] : []),
    ]);
    return m.fields;
  }

  async doLogin() {
    const m = await this.request('login', [['devicename', this.opts.homeServer ? 'hs' : 'phone'], ['platform', this.opts.homeServer ? 'win' : this.opts.device]]);
    if (m.fields.status !== 'success') throw new GatewayError(`login failed: ${m.fields.reason || m.fields.status}`);
    this.login = m.fields;
    return m.fields;
  }

  // connect, lookup, register (must be "registered"), login.
  async signIn() {
    await this.connect();
    await this.lookup();
    const reg = await this.register();
    if (reg.status !== 'registered') throw new GatewayError(`register answered "${reg.status}": ${reg.message || ''}`);
    await this.doLogin();
    return this;
  }

  // Sends a relay message to a user (all of its devices, or the one named by toudid).
  relay(toUser, msg, toudid = '') {
    const fields = [['tomobile', toUser], ['payload', Buffer.from(JSON.stringify(msg)).toString('base64')]];
    if (toudid) fields.push(['toudid', toudid]);
    this.send('relay', fields);
  }

  // Resolves with the next relay message accepted by match(msg).
  nextRelay(match, opts) {
    return this.next((m) => !!m.relay && match(m.relay, m), opts).then((m) => m.relay);
  }

  // Rows of a "wsresponse" answer: { type, status, rows: { <group>: [row objects] } }.
  async accountData(action) {
    const m = await this.request(action, [], 'wsresponse');
    if (m.action === 'error') throw new GatewayError(`${action}: ${m.fields.reason}`);
    const obj = xml.toObject(m.root);
    const groups = {};
    for (const [k, v] of Object.entries(obj)) {
      if (k === 'type' || k === 'status') continue;
      if (v && typeof v === 'object') groups[k] = [].concat(v.row || []);
      else groups[k] = [];
    }
    return { type: obj.type, status: obj.status, groups };
  }

  close() {
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) this.ws.close();
  }
}

module.exports = { GatewayClient, GatewayError, requestDocument };
