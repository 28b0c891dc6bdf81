'use strict';
// A home server without the desktop client: signed in with `quillmere-node sign-in`, or given
// only a sign-in record; the node keeps one device id across restarts, so the phone authorises it
// once. And a host.json the node may not rewrite is said so on stderr.
const test = require('node:test');
const { after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Gateway, NodeProcess, scenarioFor, signedInPhone, releasePhones, nodeBin, waitFor, tmpDir, md5, IDENTITY, ACCOUNT } =
  require('./harness');

after(() => releasePhones());

// An application folder with nothing of the desktop client in it, and the files a test reads.
function bareApp() {
  const dir = tmpDir('qm-e2e-server-');
  const userDir = path.join(dir, md5(IDENTITY));
  const netFile = path.join(dir, 'network-status');
  fs.writeFileSync(netFile, 'up\n');
  const hostFile = path.join(userDir, 'host.json');
  return {
    dir, userDir, netFile, hostFile,
    logFile: path.join(dir, 'node.log'),
    readHost: () => JSON.parse(fs.readFileSync(hostFile, 'utf8')),
    readMetadata: () => JSON.parse(fs.readFileSync(path.join(userDir, 'metadata.json'), 'utf8')),
  };
}

// The udids of the node's register requests, in order.
async function registeredUdids(gw) {
  return (await gw.frames('register')).filter((f) => f.fields.ishomeserver === 'true').map((f) => f.fields.udid);
}

// Starts the node and waits for one of its lines; the process is killed after the test.
async function startNode(t, app, gw, line) {
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(line);
  return node;
}

test('sign-in on a fresh server: authorised once, online, serving a fetch, and online again after a restart', async (t) => {
  const app = bareApp();
  const collections = path.join(app.dir, 'Collections');
  const r = spawnSync(nodeBin(), ['sign-in', '--app-dir', app.dir, '--ccode', ACCOUNT.ccode, '--mobile', ACCOUNT.mobile,
    '--name', 'Living-room server', '--collections-dir', collections], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
  assert.match(r.stdout, /systemctl --user enable --now quillmere-node/);
  const signedIn = app.readHost();
  const udid = signedIn.clients[0].udid;
  assert.strictEqual(signedIn.default_collection_save_path, collections);

  // The phone's collection on this node, known to the gateway by the node's device id.
  const photos = path.join(collections, 'Photos');
  fs.mkdirSync(photos);
  fs.writeFileSync(path.join(photos, 'a.txt'), 'alpha');
  const scenario = scenarioFor({ collection: photos });
  scenario.accounts[0].collections[0].host_udid = udid;
  const gw = await Gateway.start({ scenario });
  t.after(() => gw.stop());

  const first = await startNode(t, app, gw, /Please authorize from registered mobile/);
  const register = await gw.waitFrame('register');
  assert.strictEqual(register.frame.fields.udid, udid, 'the node registers as sign-in named it');
  assert.strictEqual(Buffer.from(register.frame.fields.displayname, 'base64').toString(), 'Living-room server');
  await gw.control({ cmd: 'authorize', udid });
  await first.wait(/You are Online!!/);
  await waitFor(() => app.readHost().clients[0].collection_ids.includes('col-1') && app.readMetadata()['col-1'].md5,
    'the collection hosted and scanned');

  const phone = await signedInPhone(t, gw, { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' });
  await phone.connect({ collectionId: 'col-1', nodeUdid: udid, owner: IDENTITY });
  const file = app.readMetadata()['col-1'].children.find((c) => c.name === 'a.txt');
  const fetched = await phone.fetch({ fileId: file.fileId, source: path.join(photos, 'a.txt') });
  assert.strictEqual(fetched.response, 'accept');
  await phone.close();
  assert.strictEqual((await first.stop()).code, 0);

  const again = await startNode(t, app, gw, /You are Online!!/);
  assert.strictEqual(again.err.count(/Please authorize/), 0, 'no second authorisation');
  assert.deepStrictEqual(await registeredUdids(gw), [udid, udid]);
  assert.strictEqual((await again.stop()).code, 0);
  assert.strictEqual(app.readHost().udp_port_svc, '0');
});

test('with only a sign-in record the node makes host.json and keeps its udid from the first register answer on', async (t) => {
  const app = bareApp();
  fs.writeFileSync(path.join(app.dir, 'recent_login.json'), JSON.stringify({ ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile }));
  const gw = await Gateway.start({ scenario: scenarioFor({ collection: app.dir }) });
  t.after(() => gw.stop());

  // Restarted while it waits for the phone: it asks again as the same device.
  const pending = await startNode(t, app, gw, /Please authorize from registered mobile/);
  const [udid] = await registeredUdids(gw);
  await waitFor(() => app.readHost().clients.some((c) => c.udid === udid && c.type === 'homeserver'), 'the udid in host.json');
  assert.strictEqual((await pending.stop()).code, 0);
  const waiting = await startNode(t, app, gw, /Please authorize from registered mobile/);
  assert.deepStrictEqual(await registeredUdids(gw), [udid, udid]);
  await gw.control({ cmd: 'authorize', udid });
  await waiting.wait(/You are Online!!/);
  await waitFor(() => app.readHost().clients.find((c) => c.udid === udid).login_at, 'the login stamped');
  assert.strictEqual((await waiting.stop()).code, 0);

  const online = await startNode(t, app, gw, /You are Online!!/);
  assert.strictEqual(online.err.count(/Please authorize/), 0);
  assert.deepStrictEqual(await registeredUdids(gw), [udid, udid, udid]);
  assert.strictEqual((await online.stop()).code, 0);
});

test('a host.json that does not parse is left as it is and said so once on stderr', async (t) => {
  const app = bareApp();
  fs.writeFileSync(path.join(app.dir, 'recent_login.json'), JSON.stringify({ ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile }));
  fs.mkdirSync(app.userDir);
  fs.writeFileSync(app.hostFile, '{"clients": [');
  const gw = await Gateway.start({ scenario: scenarioFor({ collection: app.dir }, { unknownNodes: 'registered' }) });
  t.after(() => gw.stop());
  const node = await startNode(t, app, gw, /You are Online!!/);
  await gw.waitFrame('login');
  assert.strictEqual((await node.stop()).code, 0);
  const notice = /The host registry .*host\.json is empty or not valid JSON: it is left as it is/;
  assert.strictEqual(node.err.count(notice), 1, node.err.lines.join('\n'));
  assert.strictEqual(fs.readFileSync(app.hostFile, 'utf8'), '{"clients": [');
});
