'use strict';
// Losing the gateway: keep-alive watchdog, a gateway killed and restarted, the network going away.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, tmpDir } = require('./harness');

const registered = (app) => scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }] });
const knownNodeApp = () => makeAppDir({ hostClients: [
  { udid: 'desktop-1', type: 'react-electron' },
  { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [] },
] });

test('keep-alives stop: the socket closes once after 65 s and the node comes back', async (t) => {
  const app = knownNodeApp();
  const gw = await Gateway.start({ scenario: registered(app), keepaliveMs: 2000 });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  await gw.waitFrame('serverka', { timeoutMs: 10000 });  // the node answers keep-alives

  await gw.control({ cmd: 'keepalive', mode: 'stop' });
  const stoppedAt = Date.now();
  const mark = node.err.lines.length;
  await node.wait(/GW disconnected!/, { from: mark, timeout: 90000 });
  const waited = Date.now() - stoppedAt;
  assert.ok(waited >= 60000 && waited < 80000, `closed after ${waited} ms`);
  await gw.control({ cmd: 'keepalive', mode: 'resume' });
  await node.wait(/You are Online!!/, { from: mark, timeout: 40000 });
  assert.strictEqual(node.err.count(/GW disconnected!/, mark), 1, 'the socket closed once');
  assert.match(fs.readFileSync(app.logFile, 'utf8'), /ServerKA NOT received, closing connection with GW/);
  assert.strictEqual((await node.stop()).code, 0);
});

test('the gateway killed and restarted 20 times: online again each time, no leak', async (t) => {
  const app = knownNodeApp();
  const certDir = tmpDir('qm-e2e-certs-');
  let gw = await Gateway.start({ scenario: registered(app), certDir });
  const port = gw.port;
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  let baseline = null;
  for (let cycle = 0; cycle < 20; cycle++) {
    const mark = node.err.lines.length;
    await gw.kill('SIGKILL');
    // A killed gateway shows as a socket error or as a close, whichever the socket meets first.
    await node.wait(/GW disconnected!|Please check your network connection!!/, { from: mark, timeout: 20000 });
    const downAt = Date.now();
    gw = await Gateway.start({ scenario: registered(app), certDir, port });
    await node.wait(/You are Online!!/, { from: mark, timeout: 30000 });
    assert.ok(Date.now() - downAt < 25000, `cycle ${cycle}: online within the reconnect cycle`);
    // Threads and descriptors settle after the first cycles; afterwards they must not grow.
    if (cycle === 2) baseline = { threads: node.threads(), fds: node.descriptors() };
  }
  const end = { threads: node.threads(), fds: node.descriptors() };
  assert.ok(end.threads <= baseline.threads + 1, `threads ${baseline.threads} -> ${end.threads}`);
  assert.ok(end.fds <= baseline.fds + 2, `descriptors ${baseline.fds} -> ${end.fds}`);
  assert.strictEqual((await node.stop()).code, 0);
});

test('network lost: one network-off message, a check every 10 s, online when it returns', async (t) => {
  const app = knownNodeApp();
  const gw = await Gateway.start({ scenario: registered(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);

  const mark = node.err.lines.length;
  app.setNetwork(false);
  await gw.control({ cmd: 'drop', target: 'all', mode: 'terminate' });
  await node.wait(/Please check your network connection!!/, { from: mark, timeout: 20000 });
  const checksBefore = countChecks(app);
  await new Promise((r) => setTimeout(r, 21000));
  const checks = countChecks(app) - checksBefore;
  assert.ok(checks >= 2 && checks <= 3, `${checks} checks in 21 s`);
  assert.strictEqual(node.err.count(/Please check your network connection!!/, mark), 1, 'one network-off message');

  app.setNetwork(true);
  await node.wait(/Signing in\.\.\./, { from: mark, timeout: 15000 });
  await node.wait(/You are Online!!/, { from: mark, timeout: 30000 });
  assert.strictEqual((await node.stop()).code, 0);
});

function countChecks(app) {
  return (fs.readFileSync(app.logFile, 'utf8').match(/CheckNetworkAvailable: ret: unavailable/g) || []).length;
}
