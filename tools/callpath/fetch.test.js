'use strict';
// One fetch of a 5,000-byte file by the owner's phone from a node run under gdb with trace.py
// (scripts/callpath). Slow: every traced function stops the node for a moment.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const H = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'harness'));

test.after(() => H.releasePhones());
test('one fetch', async (t) => {
  const app = H.makeAppDir({ hostClients: [{ udid: 'desktop-1', type: 'react-electron' },
    { udid: 'node-7', type: 'homeserver', hs_name: 'Den', collection_ids: [] }], collectionFiles: { 'small.dat': 'x'.repeat(5000) } });
  const scenario = H.scenarioFor(app, { nodes: [{ udid: 'node-7', status: 'registered' }], extra: { phones: [{ udid: 'phone-1' }] } });
  const gw = await H.Gateway.start({ scenario });
  t.after(() => gw.stop());
  const node = H.NodeProcess.start(app, gw, { env: { ASAN_OPTIONS: 'detect_leaks=0' },
    wrapper: ['gdb', '-q', '-batch', '-x', path.join(__dirname, 'trace.py'), '--args'] });
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/, { timeout: 600000 });
  await H.waitFor(() => { const col = app.readMetadata()['col-1']; return col && col.md5; }, 'scanned', 600000);
  const phone = await H.signedInPhone(t, gw, { ccode: H.ACCOUNT.ccode, mobile: H.ACCOUNT.mobile, udid: 'phone-1', timeoutMs: 600000 });
  const conn = await phone.connect({ collectionId: 'col-1', nodeUdid: 'node-7', owner: H.IDENTITY });
  assert.strictEqual(conn.response, 'accept');
  fs.appendFileSync(process.env.CALLPATH_OUT, '# fetch\n');
  const { findByPath } = require(path.join(H.ROOT, 'tools', 'phone', 'lib', 'sessions'));
  const col = app.readMetadata()['col-1'];
  const r = await phone.fetch({ fileId: findByPath(col, 'small.dat').fileId, source: path.join(col.path, 'small.dat') });
  assert.strictEqual(r.response, 'accept');
  fs.appendFileSync(process.env.CALLPATH_OUT, '# done\n');
});
