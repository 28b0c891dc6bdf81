'use strict';
// First start, restart of an authorised node, registration failure, and what the node leaves in
// its files, all against the stand-in gateway.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, nodeUdid, waitFor } = require('./harness');

const FOLLOW_UPS = ['gethosts', 'getcontacts', 'getgroups', 'getgroupcontacts', 'getcollections', 'getcollectionpermissions'];

test('first start: pending, authorised from the phone, online with its collection', async (t) => {
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));

  await node.wait(/Connected to Gateway: 127\.0\.0\.1:7444/);
  await node.wait(/Please authorize from registered mobile/);
  const register = await gw.waitFrame('register');
  assert.strictEqual(register.frame.fields.ishomeserver, 'true');
  assert.strictEqual(Buffer.from(register.frame.fields.displayname, 'base64').toString(), 'Asha');
  assert.strictEqual((await gw.frames('login')).length, 0, 'no login before authorisation');

  const udid = await nodeUdid(gw);
  assert.ok(udid, 'the node registered with a udid');
  await gw.control({ cmd: 'authorize', udid });
  await node.wait(/Node authorized successfully!/);
  const online = await node.wait(/You are Online!!/);
  assert.ok(online.index > node.err.lines.findIndex((l) => /authorized successfully/.test(l)));

  // The six follow-up requests, in order, after the login.
  const last = await gw.waitFrame('getcollectionpermissions');
  const { frames } = await gw.control({ cmd: 'log', dir: 'in', since: 0 });
  const actions = frames.map((f) => f.action);
  const login = actions.lastIndexOf('login');
  assert.deepStrictEqual(actions.slice(login + 1).filter((a) => FOLLOW_UPS.includes(a)), FOLLOW_UPS);
  assert.ok(last.frame.fields.udid === udid && last.frame.fields.mobile === '9876543210');

  // host.json gains the node's entry; metadata.json the hosted collection with its tree and digest.
  await waitFor(() => {
    const md = fs.existsSync(app.metadataFile) && app.readMetadata();
    return md && md['col-1'] && md['col-1'].md5;
  }, 'a scanned collection in metadata.json');
  const host = app.readHost();
  const entry = host.clients.find((c) => c.udid === udid);
  assert.strictEqual(entry.type, 'homeserver');
  assert.match(entry.login_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
  assert.deepStrictEqual(entry.collection_ids, ['col-1']);
  assert.ok(host.clients.find((c) => c.udid === 'desktop-1'), 'the desktop client keeps its entry');
  const col = app.readMetadata()['col-1'];
  assert.strictEqual(col.cname, 'Photos');
  assert.strictEqual(col.path, app.collection);
  assert.match(col.md5, /^[0-9a-f]{32}$/);
  const names = col.children.map((c) => c.name).sort();
  assert.deepStrictEqual(names, ['a.txt', 'b.jpg', 'sub']);
  assert.deepStrictEqual(col.children.find((c) => c.name === 'sub').children.map((c) => c.name), ['c.txt']);

  // Secrets never reach the log file.
  const log = fs.readFileSync(app.logFile, 'utf8');
  assert.ok(log.includes('GatewaySession::'), 'the log file has the diagnostic lines');
  for (const secret of ['relay-secret-77']) assert.ok(!log.includes(secret), `${secret} is not logged`);
  assert.ok(!/<ctoken>[^*<]/.test(log), 'the token is masked');

  const exit = await node.stop();
  assert.strictEqual(exit.code, 0);
  assert.strictEqual(app.readHost().udp_port_svc, '0');
});

test('restart of an authorised node logs in at once; a register failure reaches the user', async (t) => {
  const app = makeAppDir({ hostClients: [
    { udid: 'desktop-1', type: 'react-electron' },
    { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [], login_at: '2026-01-02 03:04:05.006' },
  ] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }], unknownNodes: 'refuse' }) });
  t.after(() => gw.stop());

  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  assert.strictEqual(node.err.count(/Please authorize/), 0);
  const reg = await gw.waitFrame('register');
  assert.strictEqual(reg.frame.fields.udid, 'node-7', 'the udid comes from host.json');
  assert.strictEqual((await node.stop()).code, 0);

  // The same account, but this node is unknown and the gateway refuses it.
  const other = makeAppDir();
  const refused = NodeProcess.start(other, gw);
  t.after(() => refused.stop('SIGKILL'));
  await refused.wait(/Unknown home server/);
  // A failure may pass: the node stays and registers again later.
  await new Promise((r) => setTimeout(r, 2000));
  assert.strictEqual(refused.child.exitCode, null, 'a registration failure does not end the node');
  assert.strictEqual((await refused.stop()).code, 0);
});

test('an untrusted gateway certificate: no frame is sent and the error reaches the node', async (t) => {
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw, { trustGateway: false });
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/Cannot verify the gateway's certificate/);
  const log = fs.readFileSync(app.logFile, 'utf8');
  assert.match(log, /onError: Connection failed error: .+/);
  assert.strictEqual((await gw.frames()).filter((f) => f.action).length, 0);
  assert.strictEqual((await node.stop()).code, 0);
});

test('stopping right after a refused certificate, many times over, never reaches a freed object or hangs', async (t) => {
  const gw = await Gateway.start({ scenario: scenarioFor(makeAppDir()) });
  t.after(() => gw.stop());
  // Three nodes at a time keep the machine busy while each stops with its socket callbacks in flight.
  for (let round = 0; round < 6; round++) {
    const nodes = [0, 1, 2].map(() => NodeProcess.start(makeAppDir(), gw, { trustGateway: false }));
    t.after(() => nodes.forEach((n) => n.stop('SIGKILL')));
    await Promise.all(nodes.map((n) => n.wait(/Cannot verify the gateway's certificate/)));
    const results = await Promise.all(nodes.map((n) => n.stop()));
    nodes.forEach((n, i) => {
      const report = n.err.lines.filter((l) => /AddressSanitizer|LeakSanitizer|runtime error/.test(l));
      assert.deepStrictEqual(report, [], `round ${round} node ${i}`);
      assert.strictEqual(results[i].code, 0, `round ${round} node ${i}: ${JSON.stringify(results[i])}`);
    });
  }
});

test('a gateway URL the node cannot use is refused with exit 64 and a message, never an abort', () => {
  const { spawnSync } = require('node:child_process');
  const { nodeBin } = require('./harness');
  for (const url of ['http://x', 'wss://', 'wss://[::1', 'wss://host:99999/x', 'wss://host:0/x', 'wss://host']) {
    const r = spawnSync(nodeBin(), ['--headless', '--gateway-url', url], { encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(r.status, 64, `${url}: exit ${r.status} ${r.signal || ''} ${r.stderr}`);
    assert.match(r.stderr, /--gateway-url .*: /, url);
    assert.doesNotMatch(r.stderr, /terminate|abort|AddressSanitizer/i, url);
  }
});
