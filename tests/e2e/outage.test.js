'use strict';
// Outages as a home server meets them: the gateway gone for minutes, a gateway whose certificate
// the node cannot verify, a network whose state the system cannot tell.
//
// QM_E2E_OUTAGE_MS sets how long the gateway stays down (default 65 s: three failed reconnect
// cycles of about 20 s; the notices do not depend on the length, QM_E2E_OUTAGE_MS=180000 runs the
// three minutes a long outage takes).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, tmpDir } = require('./harness');

const OUTAGE_MS = Number(process.env.QM_E2E_OUTAGE_MS || 65000);
const LOSS = /Please check your network connection!!|GW disconnected!|Cannot verify the gateway's certificate/;
const CERTIFICATE = /Cannot verify the gateway's certificate \(.+\)/;

const registered = (app) => scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }] });
const knownNodeApp = () => makeAppDir({ hostClients: [
  { udid: 'desktop-1', type: 'react-electron' },
  { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [] },
] });
const logSince = (app, offset) => fs.readFileSync(app.logFile, 'utf8').slice(offset);
const attempts = (text) => (text.match(/Start: entry, url: /g) || []).length;

test('the gateway down for several reconnect cycles: one loss notice, one "Signing in...", one "You are Online!!"', async (t) => {
  const app = knownNodeApp();
  const certDir = tmpDir('qm-e2e-certs-');
  let gw = await Gateway.start({ scenario: registered(app), certDir });
  const port = gw.port;
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);

  const mark = node.err.lines.length;
  const logMark = fs.statSync(app.logFile).size;
  await gw.kill('SIGKILL');
  await node.wait(LOSS, { from: mark, timeout: 20000 });
  await new Promise((r) => setTimeout(r, OUTAGE_MS));
  const failed = attempts(logSince(app, logMark));
  assert.ok(failed >= Math.floor(OUTAGE_MS / 25000), `${failed} reconnect attempts in ${OUTAGE_MS} ms`);
  gw = await Gateway.start({ scenario: registered(app), certDir, port });
  await node.wait(/You are Online!!/, { from: mark, timeout: 40000 });

  const notices = node.err.lines.slice(mark);
  assert.strictEqual(notices.filter((l) => LOSS.test(l)).length, 1, `one loss notice:\n${notices.join('\n')}`);
  assert.strictEqual(notices.filter((l) => /Signing in\.\.\./.test(l)).length, 1, 'one "Signing in..."');
  assert.strictEqual(notices.filter((l) => /You are Online!!/.test(l)).length, 1, 'one recovery');

  // The next outage is news again.
  const again = node.err.lines.length;
  await gw.control({ cmd: 'drop', target: 'all', mode: 'terminate' });
  await node.wait(LOSS, { from: again, timeout: 20000 });
  await node.wait(/You are Online!!/, { from: again, timeout: 40000 });
  assert.strictEqual((await node.stop()).code, 0);
});

test('an untrusted gateway certificate: the certificate text once, never the network text, and the node keeps trying', async (t) => {
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw, { trustGateway: false });
  t.after(() => node.stop('SIGKILL'));
  const { line } = await node.wait(CERTIFICATE);
  assert.match(line, /self-signed certificate|unable to get local issuer certificate/);
  // Two more attempts on the reconnect cycle, each refused the same way.
  await new Promise((r) => setTimeout(r, 45000));
  const log = fs.readFileSync(app.logFile, 'utf8');
  assert.ok(attempts(log) >= 3, `${attempts(log)} attempts`);
  assert.strictEqual(node.err.count(CERTIFICATE), 1, 'one notice');
  assert.strictEqual(node.err.count(/Please check your network connection!!/), 0, 'not the network text');
  assert.strictEqual((await gw.frames()).filter((f) => f.action).length, 0, 'nothing sent to an unverified gateway');
  assert.strictEqual((await node.stop()).code, 0);
});

test('a network state the system cannot tell (limited connectivity) does not keep the node away', async (t) => {
  const app = knownNodeApp();
  const gw = await Gateway.start({ scenario: registered(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);

  const mark = node.err.lines.length;
  fs.writeFileSync(app.netFile, 'limited\n');
  await gw.control({ cmd: 'drop', target: 'all', mode: 'terminate' });
  await node.wait(/You are Online!!/, { from: mark, timeout: 40000 });
  assert.match(fs.readFileSync(app.logFile, 'utf8'), /network state unclear, trying the gateway/);
  assert.strictEqual((await node.stop()).code, 0);
});
