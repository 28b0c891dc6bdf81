'use strict';
// Gateway events while online: removal of the node, unregistering, do-not-disturb through the
// local channel, collection notifications, and input the node must survive.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, waitFor, md5 } = require('./harness');

const UDID = 'node-7';
const knownNodeApp = () => makeAppDir({ hostClients: [
  { udid: 'desktop-1', type: 'react-electron' },
  { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] },
] });

async function online(t, { keepaliveMs } = {}) {
  const app = knownNodeApp();
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }] }), keepaliveMs });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  // Settled: the answers to the sign-in requests are applied (hosts, collections and their scan),
  // so no write of the node's is still on its way when a test changes the files.
  await waitFor(() => {
    const entry = app.readHost().clients.find((c) => c.udid === UDID);
    const col = app.readMetadata()['col-1'];
    return entry.dnd && entry.collection_ids.includes('col-1') && col && col.md5;
  }, 'the sign-in answers applied');
  return { app, gw, node };
}

for (const [action, text, code] of [
  ['rejecthomeserver', /Node rejected from client! Exiting Node/, 5],
  ['deletehomeserver', /Node deleted from client!! Exiting Node/, 6],
]) {
  test(`${action}: the entry leaves host.json and the node ends without reconnecting`, async (t) => {
    const { app, gw, node } = await online(t);
    // Another node's removal changes nothing here.
    await gw.control({ cmd: 'push', target: UDID, action, fields: { status: 'success', hsudid: 'node-other', mobile: '9876543210' } });
    await gw.control({ cmd: 'remove_node', udid: UDID, action });
    await node.wait(text);
    const exit = await node.exited;
    assert.strictEqual(exit.code, code);
    assert.strictEqual(node.err.count(text), 1);
    const host = app.readHost();
    assert.ok(!host.clients.some((c) => c.udid === UDID), 'the node entry is gone');
    assert.ok(host.clients.some((c) => c.udid === 'desktop-1'), 'the desktop entry stays');
    const registers = (await gw.frames('register')).length;
    assert.strictEqual(registers, 1, 'no reconnect');
  });
}

test('unregister: another device of the account changes nothing, a part of our udid is answered, type 3 ends the node', async (t) => {
  const { gw, node } = await online(t);
  const push = (fields) => gw.control({ cmd: 'push', target: UDID, action: 'unregister', fields: { mobile: '9876543210', status: 'success', ...fields } });
  await push({ type: '1', udid: 'phone-1' });
  await push({ type: '2', udid: UDID });
  await push({ type: '1', udid: 'node', status: 'failure' });
  await push({ type: '1', udid: 'node' });  // a part of "node-7": the node unregisters that device itself
  const answer = await gw.waitFrame('unregister');
  assert.strictEqual(answer.frame.fields.type, '1');
  assert.strictEqual(node.err.count(/Delete account raised by client/), 0);
  await push({ type: '3', udid: 'anything' });
  await node.wait(/Delete account raised by client!, Exiting Node/);
  assert.strictEqual((await node.exited).code, 8);
});

test('do-not-disturb from the local channel reaches the gateway and host.json', async (t) => {
  const { app, gw, node } = await online(t);
  node.command('dnd on');
  const request = await gw.waitFrame('dndhomeserver');
  assert.deepStrictEqual([request.frame.fields.hsudid, request.frame.fields.action], [UDID, 'on']);
  await node.wait(/Do not disturb: on/);
  await waitFor(() => app.readHost().clients.find((c) => c.udid === UDID).dnd === 'on', 'dnd on in host.json');
  node.command('dnd off');
  await node.wait(/Do not disturb: off/, { from: node.err.lines.length - 1 });
  await waitFor(() => app.readHost().clients.find((c) => c.udid === UDID).dnd === 'off', 'dnd off in host.json');
});

test('collection notifications change metadata.json and host.json', async (t) => {
  const { app, gw, node } = await online(t);
  const b64 = (s) => Buffer.from(s).toString('base64');
  const notify = (event, fields) => gw.control({ cmd: 'notify', target: UDID, event, fields: { status: 'success', ...fields } });

  const folder = path.join(app.dir, 'Trips');
  fs.mkdirSync(folder);
  await notify('createcollection', { collectionid: 'col-2', collectionname: b64('Trips'), path: b64(folder), fileid: 'f2', frommobile: '+919876543210', createdtime: '2026-02-01 10:00:00' });
  await waitFor(() => app.readMetadata()['col-2'], 'col-2 created');
  const created = app.readMetadata()['col-2'];
  assert.deepStrictEqual([created.cname, created.path, created.type], ['Trips', folder, 'collection']);
  assert.ok(!('host_udid' in created));
  await waitFor(() => app.readHost().clients.find((c) => c.udid === UDID).collection_ids.includes('col-2'), 'col-2 hosted');

  await notify('renamecollection', { collectionid: 'col-2', collectionname: b64('Road trips') });
  await waitFor(() => app.readMetadata()['col-2'].cname === 'Road trips', 'renamed');
  await notify('deletecollection', { collectionid: 'col-2', status: 'failure' });
  await notify('deletecollection', { collectionid: 'col-2' });
  await waitFor(() => !app.readMetadata()['col-2'], 'col-2 deleted');
  await waitFor(() => !app.readHost().clients.find((c) => c.udid === UDID).collection_ids.includes('col-2'), 'col-2 not hosted');
  assert.strictEqual(app.readMetadata()['update-action'], 'deletecollection');
  assert.ok(app.readMetadata()['col-1'], 'the other collection stays');
  assert.strictEqual(node.child.exitCode, null);
});

test('a phone creates a collection on the node: the folder, the request, the gateway\'s answer recorded; leaving it takes it off', async (t) => {
  const { app, gw } = await online(t);
  const b64 = (s) => Buffer.from(s).toString('base64');
  const folder = path.join(app.dir, 'Holiday');
  // As the gateway forwards a phone's request to the node it names.
  const since = (await gw.control({ cmd: 'status' })).last_seq;
  await gw.control({ cmd: 'push', target: UDID, action: 'mocreatecollection',
    fields: { status: 'success', tohostid: UDID, mobile: '9876543210', collectionname: b64('Holiday'), frommobile: '+919876543210' } });
  const { frame } = await gw.waitFrame('createcollection', { since, udid: UDID });
  assert.ok(fs.statSync(folder).isDirectory(), 'the folder is made under the save path');
  assert.deepStrictEqual([frame.fields.collectionname, frame.fields.path, frame.fields.hostudid], [b64('Holiday'), b64(folder), UDID]);
  assert.strictEqual(frame.fields.fileid, md5('+919876543210' + folder));

  // The gateway's answer names the new collection's id: recorded as this node's, and hosted.
  const { accounts } = await gw.control({ cmd: 'state' });
  const made = accounts[0].collections.find((c) => c.path === folder);
  assert.ok(made, 'the gateway recorded the collection');
  await waitFor(() => app.readMetadata()[made.id], 'the new collection in metadata.json');
  const entry = app.readMetadata()[made.id];
  assert.deepStrictEqual([entry.cname, entry.path, entry.host_udid, entry.fileId], ['Holiday', folder, UDID, frame.fields.fileid]);
  await waitFor(() => app.readHost().clients.find((c) => c.udid === UDID).collection_ids.includes(made.id), 'hosted');

  // The account leaves it: off the node's lists, while the folder and its files stay.
  await gw.control({ cmd: 'notify', target: UDID, event: 'exitcollection', fields: { status: 'success', collectionid: made.id } });
  await waitFor(() => !app.readMetadata()[made.id], 'gone from metadata.json');
  await waitFor(() => !app.readHost().clients.find((c) => c.udid === UDID).collection_ids.includes(made.id), 'not hosted');
  assert.strictEqual(app.readMetadata()['update-action'], 'exitcollection');
  assert.ok(app.readMetadata()['col-1'], 'the other collection stays');
  assert.ok(fs.existsSync(folder));
});

test('bad gateway input is logged and dropped; a host.json that is not JSON stays untouched', async (t) => {
  const { app, gw, node } = await online(t, { keepaliveMs: 500 });
  const sendRaw = (raw) => gw.control({ cmd: 'push', target: UDID, raw });
  await sendRaw('<notify><broken>');                                   // XML that does not parse
  await gw.control({ cmd: 'push', target: UDID, frame: '<tid>1</tid><payload>bm90IGEgY2lwaGVy</payload>\r\n\r\n' });  // does not decipher
  await sendRaw('<notify><setpermission><collectionid>x"y</collectionid></setpermission></notify>');
  await sendRaw('<wsresponse><type>collections</type></wsresponse>');  // missing rows
  await sendRaw('<serverka><x></serverka>');
  await gw.control({ cmd: 'push', target: UDID, action: 'nosuchaction', fields: { a: '1' } });
  await gw.control({ cmd: 'push', target: UDID, action: 'userprivilege', fields: { status: 'success', upload_limit: '5', download_limit: 'abc' } });
  await gw.control({ cmd: 'push', target: UDID, action: 'mocreatecollection', fields: { mobile: '9876543210', tohostid: UDID, collectionname: Buffer.from('../../escape').toString('base64') } });

  fs.writeFileSync(app.hostFile, '{not json');
  node.command('dnd on');
  const answered = await gw.waitFrame('dndhomeserver');
  assert.ok(answered);
  // Still alive: keep-alives keep being answered after all of it.
  const { last_seq: since } = await gw.control({ cmd: 'status' });
  await gw.waitFrame('serverka', { since, timeoutMs: 10000 });
  await node.wait(/Do not disturb: on/);
  assert.strictEqual(fs.readFileSync(app.hostFile, 'utf8'), '{not json');
  assert.ok(!fs.existsSync(path.join(app.dir, '..', 'escape')), 'no folder outside the save path');
  const log = fs.readFileSync(app.logFile, 'utf8');
  assert.match(log, /ParseWebSocketData: Exit\[[^\]]*\]: ParseXml2: parse XML: XML_ERROR/);
  assert.match(log, /Unhandled action \[nosuchaction\]/);
  assert.match(log, /ParseUserPrivilege: Invalid argument: No conversion could be performed, \[abc\]/);
  assert.match(log, /refused collection name/);
  assert.strictEqual(node.child.exitCode, null);
});
