'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const WebSocket = require('ws');
const cipher = require('../lib/cipher');
const { startGateway, controlCall, baseScenario, ALICE } = require('./helpers');

const SERVER = path.join(__dirname, '..', 'server.js');

test('bad client input is logged or answered and the gateway keeps serving', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());
  const c = g.client({ ...ALICE, udid: 'node-ok', homeServer: true });
  await c.connect();
  const errors = () => controlCall(g.controlPort, { cmd: 'log', dir: 'in', errors: true }).then((a) => a.frames.map((f) => f.error));

  // Before the lookup there is no key: nothing can be answered, only logged.
  c.sendRaw('hello');
  c.sendRaw('<payload>QUJD</payload>\r\n\r\n');
  c.ws.send(Buffer.from([1, 2, 3]));
  c.sendRaw('<getgateway><hs>true</hs>');
  await c.lookup();

  const enc = (doc) => `<payload>${cipher.base64Encode(cipher.encrypt(doc, c.key))}</payload>\r\n\r\n`;
  const answerTo = async (frame) => {
    const since = c.received.length;
    c.sendRaw(frame);
    return (await c.next('error', { since })).fields;
  };
  assert.equal((await answerTo('<payload>bm90IGVuY2lwaGVyZWQ=</payload>\r\n\r\n')).reason, 'Payload does not decipher');
  assert.equal((await answerTo(enc('this is not <xml'))).reason, 'Payload is not XML');
  assert.equal((await answerTo(enc('<a></b>'))).reason, 'Payload is not XML');
  assert.equal((await answerTo('no payload element here')).reason, 'Expected a <payload> frame');
  const unknown = await answerTo(enc('<frobnicate><udid>node-ok</udid><ccode>1</ccode><mobile>5550001</mobile></frobnicate>\r\n\r\n'));
  assert.deepEqual([unknown.reason, unknown.action], ['Not logged in', 'frobnicate']);

  assert.equal((await c.register()).status, 'registered');
  await c.doLogin();
  assert.equal((await answerTo(enc('<frobnicate><udid>node-ok</udid><ccode>1</ccode><mobile>5550001</mobile></frobnicate>\r\n\r\n'))).reason, 'Unknown action frobnicate');
  // Requests naming another device than the one signed in are refused.
  assert.equal((await answerTo(enc('<gethosts><udid>node-x</udid><ccode>1</ccode><mobile>5550001</mobile></gethosts>\r\n\r\n'))).reason, 'Identity does not match the session');

  assert.deepEqual(await errors(), [
    'no <payload> element', 'payload before gateway lookup', 'binary frame', 'not XML: unterminated <getgateway>',
    'payload does not decipher', 'not XML: expected "<" at 0', 'not XML: mismatched end tag for <a>', 'no <payload> element',
  ]);
  // Still serving: the same connection and a new one work.
  const hosts = await c.accountData('gethosts');
  assert.equal(hosts.type, 'homeservers');
  const fresh = g.client({ ...ALICE, udid: 'phone-a', authcode: 'sesame' });
  await fresh.signIn();
});

test('control: refuse, drop, delay, push and notify, over both control forms', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());

  assert.deepEqual(await controlCall(g.controlPort, { cmd: 'refuse', mode: 'reset' }), { ok: true, refuse: 'reset' });
  await assert.rejects(g.client({ ...ALICE, udid: 'node-ok', homeServer: true }).connect());
  await controlCall(g.controlPort, { cmd: 'refuse', mode: 'http' });
  await assert.rejects(g.client({ ...ALICE, udid: 'node-ok', homeServer: true }).connect(), /HTTP 503/);
  await controlCall(g.controlPort, { cmd: 'refuse', mode: 'off' });

  const node = g.client({ ...ALICE, udid: 'node-ok', homeServer: true });
  await node.signIn();

  // The next two registrations of a node fail with the given reason; the third and a phone's pass.
  assert.deepEqual(await controlCall(g.controlPort, { cmd: 'fail_register', count: 2, message: 'Try later' }), { ok: true, register_failures: 2 });
  const retried = g.client({ ...ALICE, udid: 'node-retry', homeServer: true });
  await retried.connect();
  await retried.lookup();
  for (let i = 0; i < 2; i++) {
    const failed = await retried.register();
    assert.deepEqual([failed.status, cipher.base64Decode(failed.message).toString()], ['failure', 'Try later']);
  }
  assert.equal((await controlCall(g.controlPort, { cmd: 'status' })).register_failures, 0);
  assert.equal((await retried.register()).status, 'pending');  // a node the account does not know yet
  assert.match((await controlCall(g.controlPort, { cmd: 'fail_register', count: -1 })).error, /count/);
  retried.close();

  // Answers to "gethosts" wait; others do not.
  await controlCall(g.controlPort, { cmd: 'delay', action: 'gethosts', ms: 300 });
  let t0 = Date.now();
  await node.accountData('gethosts');
  assert.ok(Date.now() - t0 >= 280, 'delayed answer');
  await controlCall(g.controlPort, { cmd: 'delay', action: 'gethosts', ms: 0 });

  // push (fields and raw XML), notify and relay reach the node enciphered.
  const pushed = node.next('rejecthomeserver');
  assert.equal((await controlCall(g.controlPort, { cmd: 'push', target: 'node-ok', action: 'rejecthomeserver', fields: { status: 'success', hsudid: 'node-ok', mobile: '5550001' } })).sent, 1);
  assert.deepEqual((await pushed).fields, { status: 'success', hsudid: 'node-ok', mobile: '5550001' });
  const raw = node.next('unregister');
  await controlCall(g.controlPort, { cmd: 'push', target: { kind: 'node' }, xml: '<unregister><status>success</status><type>1</type></unregister>' });
  assert.equal((await raw).fields.type, '1');
  const note = node.next('notify');
  await controlCall(g.controlPort, { cmd: 'notify', target: 'node-ok', event: 'removepermission', fields: { status: 'success', collectionid: 'c1', removedcontacts: '+447700900,+15550009', removedgroups: '' } });
  const n = await note;
  assert.deepEqual(Object.keys(n.fields), ['removepermission0']);
  assert.match(n.doc, /<removedcontacts>\+447700900,\+15550009<\/removedcontacts>/);
  const rel = node.next('relay');
  await controlCall(g.controlPort, { cmd: 'relay', target: 'node-ok', payload: { session: 'adhoc', type: 'profile_switch', prev_user: 'a', current_user: 'b' } });
  assert.equal((await rel).relay.type, 'profile_switch');
  assert.equal((await controlCall(g.controlPort, { cmd: 'push', target: 'nobody', action: 'x' })).ok, false);
  assert.match((await controlCall(g.controlPort, { cmd: 'push', target: 'node-ok', xml: '<a>' })).error, /does not parse/);

  // HTTP form.
  const viaHttp = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: g.controlPort, method: 'POST', path: '/' }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(JSON.parse(body)));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ cmd: 'status' }));
  });
  assert.deepEqual(viaHttp.connections.map((c) => [c.udid, c.kind, c.online]), [['node-ok', 'node', true]]);
  assert.deepEqual(await controlCall(g.controlPort, { cmd: 'nonsense' }), { ok: false, error: 'unknown command nonsense' });

  // Dropping the connection closes it at the client.
  const closed = new Promise((r) => node.once('close', r));
  assert.equal((await controlCall(g.controlPort, { cmd: 'drop', target: 'node-ok' })).dropped, 1);
  await closed;
  const after = await controlCall(g.controlPort, { cmd: 'wait', action: undefined, dir: 'event', timeout_ms: 2000 });
  assert.equal(after.frame.event, 'closed');
});

test('command line: --help, ready line, control shutdown', async (t) => {
  const help = spawn(process.execPath, [SERVER, '--help']);
  let text = '';
  help.stdout.on('data', (d) => { text += d; });
  assert.equal(await new Promise((r) => help.on('exit', r)), 0);
  assert.match(text, /^Usage: node tools\/gateway\/server.js/);
  assert.match(text, /gateway ready port=<wss port> control=<control port> ca=<CA file>/);

  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qm-gw-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const scenarioFile = path.join(dir, 'scenario.json');
  fs.writeFileSync(scenarioFile, JSON.stringify(baseScenario()));
  // The example scenario shipped for the demo loads.
  require('../lib/scenario').load(path.join(__dirname, '..', 'examples', 'scenario.json'));
  const bad = spawn(process.execPath, [SERVER, '--scenario', path.join(dir, 'missing.json')]);
  assert.equal(await new Promise((r) => bad.on('exit', r)), 2);

  const gw = spawn(process.execPath, [SERVER, '--scenario', scenarioFile, '--keepalive-ms', '50'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => gw.kill());
  const line = await new Promise((resolve) => readline.createInterface({ input: gw.stdout }).once('line', resolve));
  const m = /^gateway ready port=(\d+) control=(\d+) ca=(\/\S+)$/.exec(line);
  assert.ok(m, line);
  const ca = m[3];
  assert.match(fs.readFileSync(ca, 'utf8'), /BEGIN CERTIFICATE/);

  const { GatewayClient } = require('../../phone/lib/gateway-client');
  const node = new GatewayClient({ url: `wss://127.0.0.1:${m[1]}/tfgw`, ca, ...ALICE, udid: 'node-ok', homeServer: true });
  await node.signIn();
  await node.next('serverka');
  // Wrong path is refused at the handshake.
  await assert.rejects(new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://127.0.0.1:${m[1]}/other`, 'TLSv1.2', { ca: fs.readFileSync(ca) });
    ws.on('open', resolve);
    ws.on('error', reject);
  }));
  node.close();

  const ctl = (args) => new Promise((resolve) => {
    const p = spawn(process.execPath, [path.join(__dirname, '..', 'ctl.js'), ...args]);
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', (code) => resolve({ code, out }));
  });
  const st = await ctl([m[2], '{"cmd":"status"}']);
  assert.equal(st.code, 0);
  assert.equal(JSON.parse(st.out).port, Number(m[1]));
  assert.equal((await ctl([m[2], '{"cmd":"nope"}'])).code, 1);

  assert.deepEqual(await controlCall(Number(m[2]), { cmd: 'shutdown' }), { ok: true, stopping: true });
  assert.equal(await new Promise((r) => gw.on('exit', r)), 0);
  assert.equal(fs.existsSync(ca), false, 'generated certificates are removed at exit');
});

test('control: answers on one connection keep the order of the commands', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());
  const net = require('node:net');
  const answers = await new Promise((resolve, reject) => {
    const s = net.connect(g.controlPort, '127.0.0.1', () => {
      s.write('{"cmd":"wait","action":"never","timeout_ms":200}\n{"cmd":"status"}\nnot json\n');
    });
    let buf = '';
    s.on('data', (d) => {
      buf += d;
      const lines = buf.split('\n').filter(Boolean);
      if (lines.length === 3) {
        s.end();
        resolve(lines.map((l) => JSON.parse(l)));
      }
    });
    s.on('error', reject);
  });
  assert.deepEqual(answers.map((a) => [a.ok, a.error || (a.connections ? 'status' : '')]),
    [[false, 'timed out after 200 ms'], [true, 'status'], [false, 'not JSON']]);
});
