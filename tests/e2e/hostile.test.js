'use strict';
// A node tried as hostile contacts and greedy phones would try it: every case ends with the node
// still online and still serving the owner's phone. One node and gateway serve the whole file, and
// the tests run in order.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startOnline, signedInPhone, releasePhones, makeAppDir, scenarioFor, waitFor, IDENTITY, ACCOUNT, ROOT } = require('./harness');
const { findByPath } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
const { ghostSdp } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));

const UDID = 'node-7';
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
// Ben may use col-1; Cara is a contact without any permission.
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
const CARA = { ccode: '44', mobile: '7700900456', udid: 'cara-phone' };
const who = (p) => `+${p.ccode}${p.mobile}`;
const b64 = (text) => Buffer.from(text).toString('base64');

const fx = {};
const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };

before(async () => {
  const app = makeAppDir({
    hostClients: [
      { udid: 'desktop-1', type: 'react-electron' },
      { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] },
    ],
    collectionFiles: { 'a.txt': 'alpha', 'b.jpg': 'bravo' },
  });
  const scenario = scenarioFor(app, {
    nodes: [{ udid: UDID, status: 'registered' }],
    extra: { contacts: [who(BEN), who(CARA)], permissions: [{ collection: 'col-1', user: who(BEN) }] },
  });
  for (const [p, name] of [[BEN, 'Ben'], [CARA, 'Cara']]) {
    scenario.accounts.push({ ccode: p.ccode, mobile: p.mobile, display_name: name, phones: [{ udid: p.udid }] });
  }
  const { gw, node } = await startOnline(scope, app, scenario, { udid: UDID, collectionId: 'col-1' });
  Object.assign(fx, { app, gw, node, phones: new Map() });
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  releasePhones();
});

async function phoneOf(p) {
  if (!fx.phones.has(p.udid)) fx.phones.set(p.udid, await signedInPhone(scope, fx.gw, p));
  return fx.phones.get(p.udid);
}

function file(rel) {
  const col = fx.app.readMetadata()['col-1'];
  const node = findByPath(col, rel);
  assert.ok(node, `${rel} is in the metadata`);
  return { fileId: node.fileId, source: path.join(col.path, rel) };
}

// The node is still up and serves: the owner's phone connects afresh and fetches a file.
async function stillServes(what) {
  assert.strictEqual(fx.node.child.exitCode, null, `${what}: the node is running`);
  const owner = await phoneOf(OWNER);
  const conn = await owner.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY });
  assert.strictEqual(conn.response, 'accept', what);
  const r = await owner.fetch(file('a.txt'));
  assert.deepStrictEqual([r.response, r.bytes], ['accept', 5], what);
}

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);

test('messages nested a hundred thousand deep are dropped: on a data channel and through the relay', async () => {
  const ben = await phoneOf(BEN);
  assert.strictEqual((await ben.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  const deep = nested(120000);  // 240 KB: within one data-channel message
  for (const text of [
    `{"type":"signal","msg":{"session":"file","type":"offer","collection_id":"col-1","query":${deep}}}`,
    `{"type":"signal","msg":{"session":"notify","msg":${deep}}}`,
    `{"type":"file","first":true,"fileId":${deep}}`,
  ]) {
    ben.link.signalling.dc.sendMessage(text);
  }
  // A relayed host list nested a million deep, as the gateway forwards what a device wrote.
  await fx.gw.control({ cmd: 'push', target: UDID, action: 'relay',
    fields: { payload: b64(`{"session":"homeserver_info","type":"answer","to_udid":"${UDID}","rows":${nested(1000000)}}`), toudid: '' } });
  await stillServes('after the deep messages');
  // The contact's connection survived its own messages too.
  const r = await ben.fetch(file('b.jpg'));
  assert.deepStrictEqual([r.response, r.bytes], ['accept', 5]);
  assert.match(fs.readFileSync(fx.app.logFile, 'utf8'), /nested deeper than 64 levels, dropped: relay payload/);
});

test('a profile switch that a contact writes in the owner\'s name does not sign the node off', async () => {
  // The sign-in record names the running account (the desktop client switched nothing); the message
  // claims to come from the owner and matches the record's empty previous number.
  await fx.gw.control({ cmd: 'relay', target: UDID, toudid: '', payload: {
    session: 'adhoc', type: 'profile_switch', from_user: IDENTITY, from_udid: CARA.udid,
    prev_user: '', current_user: ACCOUNT.ccode + ACCOUNT.mobile } });
  await stillServes('after the forged switch');
  assert.match(fs.readFileSync(fx.app.logFile, 'utf8'), /profile_switch: the sign-in record still names this account, ignored/);
});


test('ghost offers from made-up devices: a few peers at most per user, each gone with its sockets when it does not connect', async () => {
  const idle = fx.node.descriptors();
  const { last_seq: since } = await fx.gw.control({ cmd: 'status' });
  const logged = () => fs.readFileSync(fx.app.logFile, 'utf8');
  const reaped = () => logged().split('did not connect in time or its connection failed').length - 1;
  const before = reaped();
  for (let i = 0; i < 20; i++) {
    await fx.gw.control({ cmd: 'relay', target: UDID, toudid: '', payload: {
      session: 'peer_connection', type: 'offer', from_user: who(BEN), from_udid: `ghost-${i}`, collection_id: 'col-1',
      data: { type: 'offer', sdp: i % 5 === 4 ? 'v=0\r\nnot an offer\r\n' : ghostSdp(i) } } });
  }
  // Past eight devices of one user the node answers "Busy" rather than hold more sockets.
  const busy = async () => (await fx.gw.control({ cmd: 'log', dir: 'in', action: 'relay', udid: UDID, since })).frames
    .filter((f) => f.relay && f.relay.response === 'reject' && f.relay.reason === 'Busy, try again later').length;
  await waitFor(async () => (await busy()) >= 8, 'refusals past eight devices of one user');
  // Every ghost goes within the connect timeout (30 s) and a sweep, and its sockets with it: seven
  // of them beside Ben's real phone, whose connection stays.
  await waitFor(() => reaped() - before >= 7, 'the ghosts removed', 60000);
  await waitFor(() => fx.node.descriptors() <= idle + 4, `descriptors back near ${idle}`, 20000);
  await stillServes('after the ghosts');
});

test('2,000 fetches one after another on one connection: closed channels give their stream ids back', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual((await owner.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  const a = file('a.txt');
  for (let i = 0; i < 2000; i++) {
    const r = await owner.fetch(a);
    assert.deepStrictEqual([r.response, r.bytes], ['accept', 5], `fetch #${i + 1}`);
  }
});

test('a "close" naming the signalling channel ends the connection, and the peer goes with it', async () => {
  const owner = await phoneOf(OWNER);
  assert.strictEqual((await owner.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY })).response, 'accept');
  const removed = () => fs.readFileSync(fx.app.logFile, 'utf8').split('RemovePeer: REMOVED').length - 1;
  const before = removed();
  owner.link.sendSignal({ session: 'file', type: 'close', file_id: 'signalling' });
  await waitFor(() => removed() > before, 'the peer removed');
  await stillServes('after the close');
});
