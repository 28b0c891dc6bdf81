'use strict';
// The gateway's control channel on loopback. One TCP port speaks two forms:
//  - line-delimited JSON: each line one command object, each answer one line;
//  - HTTP: POST / (any path) with one JSON command as the body; the answer is the JSON body.
// Every answer is {"ok": true, ...} or {"ok": false, "error": "..."}; on one connection the answers
// come in the order of the commands.
const net = require('node:net');
const xml = require('./xml');
const cipher = require('./cipher');

const MAX_LINE = 1024 * 1024;

function b64(text) {
  return Buffer.from(String(text), 'utf8').toString('base64');
}

class ControlError extends Error {}

function need(cmd, key, type = 'string') {
  const v = cmd[key];
  if (v === undefined || v === null || (type === 'string' && typeof v !== 'string') || (type === 'object' && typeof v !== 'object')
      || (type === 'number' && typeof v !== 'number')) {
    throw new ControlError(`"${key}" (${type}) is required`);
  }
  return v;
}

function frameMatches(f, q) {
  if (q.dir !== undefined && f.dir !== q.dir) return false;
  if (q.action !== undefined && f.action !== q.action) return false;
  if (q.udid !== undefined && f.udid !== q.udid) return false;
  if (q.conn !== undefined && f.conn !== q.conn) return false;
  if (q.errors === true && !f.error) return false;
  if (q.session !== undefined && !(f.relay && f.relay.session === q.session)) return false;
  if (q.relay_type !== undefined && !(f.relay && f.relay.type === q.relay_type)) return false;
  return true;
}

class Control {
  constructor(gateway, { onShutdown = () => {} } = {}) {
    this.gw = gateway;
    this.onShutdown = onShutdown;
    this.server = null;
    this.sockets = new Set();
  }

  async start(port = 0) {
    this.server = net.createServer((sock) => this.serve(sock));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve());
    });
    return this.server.address().port;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    if (this.server) await new Promise((r) => this.server.close(() => r()));
    this.server = null;
  }

  serve(sock) {
    this.sockets.add(sock);
    sock.on('close', () => this.sockets.delete(sock));
    sock.on('error', () => {});
    let buf = '';
    let mode = null;
    // Answers go out in the order of the commands, even when one of them waits.
    let chain = Promise.resolve();
    sock.setEncoding('utf8');
    sock.on('data', (chunk) => {
      buf += chunk;
      if (mode === null && buf.length >= 4) mode = /^(POST|GET|PUT) /.test(buf) ? 'http' : 'lines';
      if (mode === 'http') return this.serveHttp(sock, buf);
      if (mode === 'lines') {
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, nl).trim();
          buf = buf.slice(nl + 1);
          if (line) {
            const answer = this.run(line);
            chain = chain.then(() => answer).then((ans) => {
              if (!sock.destroyed) sock.write(`${JSON.stringify(ans)}\n`);
            });
          }
        }
        if (buf.length > MAX_LINE) {
          sock.end(`${JSON.stringify({ ok: false, error: 'line too long' })}\n`);
        }
      }
      return undefined;
    });
  }

  serveHttp(sock, buf) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = buf.slice(0, end);
    const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    const len = m ? Number(m[1]) : 0;
    const body = buf.slice(end + 4);
    if (Buffer.byteLength(body) < len) return;
    const reply = (status, obj) => {
      const text = `${JSON.stringify(obj)}\n`;
      sock.end(`HTTP/1.1 ${status}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    if (head.startsWith('GET ')) {
      this.run('{"cmd":"status"}').then((ans) => reply('200 OK', ans));
      return;
    }
    this.run(body.trim()).then((ans) => reply(ans.ok ? '200 OK' : '400 Bad Request', ans));
  }

  async run(line) {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      return { ok: false, error: 'not JSON' };
    }
    if (!cmd || typeof cmd !== 'object' || typeof cmd.cmd !== 'string') return { ok: false, error: 'expected {"cmd": "..."}' };
    try {
      const handler = this[`cmd_${cmd.cmd}`];
      if (!handler) throw new ControlError(`unknown command ${cmd.cmd}`);
      return { ok: true, ...(await handler.call(this, cmd)) };
    } catch (e) {
      return { ok: false, error: e.message };
    }
  }

  targets(cmd, { required = true } = {}) {
    const list = this.gw.match(cmd.target);
    if (required && !list.length) throw new ControlError('no connection matches the target');
    return list;
  }

  // --- commands ----------------------------------------------------------------------------------

  cmd_help() {
    return { commands: Object.getOwnPropertyNames(Control.prototype).filter((n) => n.startsWith('cmd_')).map((n) => n.slice(4)) };
  }

  cmd_status() {
    const gw = this.gw;
    return { port: gw.port, keepalive_ms: gw.keepaliveMs, keepalive: gw.faults.keepalive, refuse: gw.faults.refuse,
      register_failures: gw.faults.registerFailures.count,
      delays: Object.fromEntries(gw.faults.delays), connections: [...gw.conns.values()].map((c) => gw.describe(c)), last_seq: gw.seq };
  }

  cmd_state() {
    return { accounts: this.gw.accountsState() };
  }

  // {"cmd":"push","target":T,"action":"notify","fields":{...}} or {"cmd":"push","target":T,"xml":"<a>..</a>"}
  cmd_push(cmd) {
    const list = this.targets(cmd);
    let doc;
    if (cmd.frame !== undefined) {
      // Sent on the socket exactly as given: for frames that must not decipher.
      const frame = need(cmd, 'frame');
      for (const c of list) this.gw.sendFrame(c, frame, { kind: 'raw', action: '' });
      return { sent: list.length };
    }
    if (cmd.raw !== undefined) {
      // Enciphered as given, without the parse check: for documents the node must refuse.
      doc = need(cmd, 'raw');
      let sent = 0;
      for (const c of list) if (this.gw.sendDocument(c, doc)) sent++;
      return { sent };
    }
    if (cmd.xml !== undefined) {
      doc = need(cmd, 'xml');
      try {
        xml.parse(doc);
      } catch (e) {
        throw new ControlError(`xml does not parse: ${e.message}`);
      }
      if (!doc.endsWith('\r\n\r\n')) doc += '\r\n\r\n';
    } else {
      doc = `${xml.element(need(cmd, 'action'), cmd.fields || null)}\r\n\r\n`;
    }
    let sent = 0;
    for (const c of list) if (this.gw.sendDocument(c, doc)) sent++;
    return { sent };
  }

  // {"cmd":"notify","target":T,"event":"removepermission","fields":{...}}
  cmd_notify(cmd) {
    return this.cmd_push({ target: cmd.target, action: 'notify', fields: { [need(cmd, 'event')]: cmd.fields || null } });
  }

  // {"cmd":"relay","target":T,"payload":{...},"toudid":"..."}: the payload is sent as given.
  cmd_relay(cmd) {
    const payload = need(cmd, 'payload', 'object');
    return this.cmd_push({ target: cmd.target, action: 'relay', fields: { payload: b64(JSON.stringify(payload)), toudid: cmd.toudid || '' } });
  }

  // {"cmd":"keepalive","mode":"stop"|"resume"|"send"|"reset","target":T?,"interval_ms":N?}
  cmd_keepalive(cmd) {
    const gw = this.gw;
    const mode = cmd.mode || 'send';
    const scoped = cmd.target !== undefined;
    const list = scoped ? this.targets(cmd) : [...gw.conns.values()];
    if (cmd.interval_ms !== undefined) {
      const ms = Number(cmd.interval_ms);
      if (!Number.isFinite(ms) || ms < 10) throw new ControlError('interval_ms must be >= 10');
      gw.setKeepaliveInterval(ms);
    }
    if (mode === 'stop' || mode === 'resume') {
      const on = mode === 'resume';
      if (scoped) for (const c of list) c.kaStopped = !on;
      else {
        gw.faults.keepalive = on;
        for (const c of list) c.kaStopped = false;
      }
      return { keepalive: on, connections: list.length };
    }
    if (mode === 'send') {
      let sent = 0;
      for (const c of list) if (c.online && gw.sendKeepalive(c, true)) sent++;
      return { sent };
    }
    if (mode === 'reset') {
      for (const c of list) gw.resetKeepaliveTimes(c);
      return { reset: list.length };
    }
    if (mode === 'interval') return { keepalive_ms: gw.keepaliveMs };
    throw new ControlError('mode must be stop, resume, send, reset or interval');
  }

  // {"cmd":"drop","target":T,"mode":"terminate"|"close"}
  cmd_drop(cmd) {
    const list = this.targets(cmd);
    for (const c of list) {
      if (cmd.mode === 'close') c.ws.close(1001, 'closed by control');
      else c.ws.terminate();
    }
    return { dropped: list.length };
  }

  // {"cmd":"refuse","mode":"reset"|"http"|"off"}
  cmd_refuse(cmd) {
    const mode = cmd.mode === undefined ? 'reset' : cmd.mode;
    if (!['reset', 'http', 'off'].includes(mode)) throw new ControlError('mode must be reset, http or off');
    this.gw.faults.refuse = mode === 'off' ? null : mode;
    return { refuse: this.gw.faults.refuse };
  }

  // {"cmd":"delay","ms":N,"action":"login"?}: answers to that request action (or to all) wait N ms.
  cmd_delay(cmd) {
    const ms = need(cmd, 'ms', 'number');
    if (ms < 0) throw new ControlError('ms must be >= 0');
    const key = cmd.action || '*';
    if (ms === 0) this.gw.faults.delays.delete(key);
    else this.gw.faults.delays.set(key, ms);
    return { delays: Object.fromEntries(this.gw.faults.delays) };
  }

  // {"cmd":"fail_register","count":N,"message":TEXT?}: the next N register requests of nodes are
  // answered "failure" with that reason (0 clears).
  cmd_fail_register(cmd) {
    const count = need(cmd, 'count', 'number');
    if (!Number.isInteger(count) || count < 0) throw new ControlError('count must be a whole number >= 0');
    const message = cmd.message === undefined ? 'Registration is not available now' : String(cmd.message);
    this.gw.faults.registerFailures = { count, message };
    return { register_failures: count };
  }

  // {"cmd":"log","since":SEQ?,"dir":"in"?,"action":...?,"udid":...?,"errors":true?}
  cmd_log(cmd) {
    const since = cmd.since || 0;
    const frames = this.gw.frames.filter((f) => f.seq > since && frameMatches(f, cmd));
    return { frames, last_seq: this.gw.seq };
  }

  // {"cmd":"wait","action":"serverka","since":SEQ?,"dir":"in"?,"udid":...?,"timeout_ms":N?}
  // Answers with the first matching frame after since, or an error after the timeout.
  cmd_wait(cmd) {
    const since = cmd.since || 0;
    const q = { dir: 'in', ...cmd };
    delete q.cmd;
    const hit = this.gw.frames.find((f) => f.seq > since && frameMatches(f, q));
    if (hit) return Promise.resolve({ frame: hit });
    const timeout = cmd.timeout_ms === undefined ? 10000 : Number(cmd.timeout_ms);
    return new Promise((resolve, reject) => {
      const onFrame = (f) => {
        if (f.seq > since && frameMatches(f, q)) {
          clearTimeout(timer);
          this.gw.off('frame', onFrame);
          resolve({ frame: f });
        }
      };
      const timer = setTimeout(() => {
        this.gw.off('frame', onFrame);
        reject(new ControlError(`timed out after ${timeout} ms`));
      }, timeout);
      this.gw.on('frame', onFrame);
    });
  }

  // {"cmd":"authorize","udid":NODE}: as if a phone of the account had authorised the pending node.
  cmd_authorize(cmd) {
    const udid = need(cmd, 'udid');
    for (const acc of this.gw.scenario.accounts) {
      const node = acc.nodes.find((n) => n.udid === udid);
      if (node) {
        this.gw.authorizeNode(acc, node);
        return { udid, identity: acc.identity };
      }
    }
    throw new ControlError(`no node ${udid} in any account`);
  }

  // {"cmd":"remove_node","udid":NODE,"action":"rejecthomeserver"|"deletehomeserver"}
  cmd_remove_node(cmd) {
    const udid = need(cmd, 'udid');
    const action = cmd.action || 'deletehomeserver';
    if (!['rejecthomeserver', 'deletehomeserver'].includes(action)) throw new ControlError('action must be rejecthomeserver or deletehomeserver');
    for (const acc of this.gw.scenario.accounts) {
      const node = acc.nodes.find((n) => n.udid === udid);
      if (node) {
        this.gw.removeNode(acc, node, action);
        return { udid, identity: acc.identity };
      }
    }
    throw new ControlError(`no node ${udid} in any account`);
  }

  // {"cmd":"limits","identity":"+1555...","limits":{...}}: changes an account's limits (sent at the next login).
  cmd_limits(cmd) {
    const acc = this.gw.scenario.accounts.find((a) => a.identity === need(cmd, 'identity'));
    if (!acc) throw new ControlError('unknown account');
    for (const [k, v] of Object.entries(need(cmd, 'limits', 'object'))) {
      if (!(k in acc.limits)) throw new ControlError(`unknown limit ${k}`);
      acc.limits[k] = String(v);
    }
    return { limits: acc.limits };
  }

  // {"cmd":"decode","text":"..."}: Base64 text as UTF-8 (for shells without base64 tools).
  cmd_decode(cmd) {
    return { text: cipher.base64Decode(need(cmd, 'text')).toString('utf8') };
  }

  cmd_shutdown() {
    setImmediate(() => this.onShutdown());
    return { stopping: true };
  }
}

module.exports = { Control };
