'use strict';
// A registration the gateway answers "failure" is tried again, 30 s and then 60 s later, with one
// notice, also when the connection drops in between; the node comes online without a restart.
// Definitive refusals still end it.
const test = require('node:test');
const assert = require('node:assert');
const { Gateway, NodeProcess, makeAppDir, scenarioFor } = require('./harness');

test('registration answered "failure" twice, then "registered": online without a restart; a rejection still exits 5', async (t) => {
  const app = makeAppDir({ hostClients: [
    { udid: 'desktop-1', type: 'react-electron' },
    { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [] },
  ] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }] }) });
  t.after(() => gw.stop());
  await gw.control({ cmd: 'fail_register', count: 2, message: 'The gateway is busy, try again later' });
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));

  // Each register request, and when it came.
  const times = [];
  let since = 0;
  for (let i = 0; i < 3; i++) {
    const { frame } = await gw.waitFrame('register', { since, timeoutMs: 100000 });
    times.push(Date.now());
    since = frame.seq;
    if (i === 0) {
      // A gateway that drops the node after a failure: the new connection waits for the retry too.
      await new Promise((r) => setTimeout(r, 500));
      await gw.control({ cmd: 'drop', target: 'all', mode: 'terminate' });
      await gw.waitFrame('getgateway', { since, timeoutMs: 20000 });
    }
  }
  await node.wait(/You are Online!!/, { timeout: 30000 });
  const gaps = [times[1] - times[0], times[2] - times[1]];
  assert.ok(gaps[0] >= 29000 && gaps[0] < 40000, `first retry after ${gaps[0]} ms`);
  assert.ok(gaps[1] >= 59000 && gaps[1] < 72000, `second retry after ${gaps[1]} ms`);
  assert.strictEqual(node.err.count(/The gateway is busy, try again later/), 1, 'one notice for the run of failures');
  assert.strictEqual(node.child.exitCode, null, 'still running');

  await gw.control({ cmd: 'remove_node', udid: 'node-7', action: 'rejecthomeserver' });
  await node.wait(/Node rejected from client! Exiting Node/);
  assert.strictEqual((await node.exited).code, 5);
});
