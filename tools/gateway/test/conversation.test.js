'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const xml = require('../lib/xml');
const { startGateway, controlCall, ALICE, BOB } = require('./helpers');

const b64 = (s) => Buffer.from(s).toString('base64');
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');

// The node turns a payload into JSON text before its handlers read nested data: an element whose
// first child has children becomes an array named after that child plus "s", and so do the later
// element children. This re-creates that conversion so the tests prove the rows arrive where the
// node's handlers look for them.
function nodeJson(doc) {
  const root = xml.parse(doc);
  const convert = (el, withName) => {
    let out = withName ? `"${el.name}":` : '';
    out += ' {  ';
    let arrayOpen = false;
    el.children.forEach((c, i) => {
      if (c.children.length) {
        if (i === 0) {
          out += `"${c.name}s":  [`;
          arrayOpen = true;
        }
        out += convert(c, !arrayOpen);
        out = `${out.slice(0, -2)}, `;
      } else {
        out += `"${c.name}":"${c.text}", `;
      }
    });
    out = out.slice(0, -2);
    if (arrayOpen) out += ']  ';
    return `${out}}, `;
  };
  let text = `{  ${convert(root, true)}`;
  text = `${text.slice(0, -2)}}`;
  text = text.split('{  ').join('{').split('  {').join('{').split('}  ').join('}').split('  }').join('}');
  return JSON.parse(text);
}

test('the node conversion helper matches the documented examples', () => {
  assert.deepEqual(nodeJson('<serverka></serverka>'), { serverka: {} });
  assert.deepEqual(nodeJson('<login><status>success</status><hs><name>x</name></hs></login>'), { login: { status: 'success', hs: { name: 'x' } } });
  assert.deepEqual(nodeJson('<notify><addcontactstogroup><groupid>g1</groupid><participants><partys>p</partys></participants></addcontactstogroup></notify>'),
    { notify: { addcontactstogroups: [{ groupid: 'g1', participants: { partys: 'p' } }] } });
});

test('node: lookup, pending registration, authorisation from the phone, login, account data, keep-alive', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());

  const node = g.client({ ...ALICE, udid: 'node-new', homeServer: true, device: 'mac', displayName: 'Attic box' });
  await node.connect();
  const lookup = await node.lookup();
  assert.equal(lookup.status, 'success');
  assert.match(lookup.sessionid, /^[0-9a-f]{32}$/);
  assert.equal(lookup.gwport, String(g.port));
  assert.ok(lookup.gwip && lookup.tid);

  const reg = await node.register();
  assert.equal(reg.status, 'pending');
  const seen = await controlCall(g.controlPort, { cmd: 'wait', action: 'register', udid: 'node-new', timeout_ms: 1000 });
  assert.equal(seen.frame.fields.ishomeserver, 'true');
  assert.equal(reg.hsudid, 'node-new');
  const early = await node.request('login', [['devicename', 'hs'], ['platform', 'win']]);
  assert.deepEqual([early.fields.status, early.fields.reason], ['failure', 'Not authorized']);
  const beforeLogin = await node.request('gethosts', [], 'wsresponse');
  assert.deepEqual([beforeLogin.action, beforeLogin.fields.reason], ['error', 'Not logged in']);

  // A phone with the wrong authcode is turned away; the right one signs in.
  const intruder = g.client({ ...ALICE, udid: 'phone-a', authcode: 'guess' });
  await intruder.connect();
  await intruder.lookup();
  assert.deepEqual([(await intruder.register()).status], ['failure']);
  // Secrets are masked in the frame log, in both directions.
  const logged = JSON.stringify((await controlCall(g.controlPort, { cmd: 'log' })).frames);
  assert.ok(logged.includes('<authcode>***</authcode>') && logged.includes('<sessionid>***</sessionid>'));
  assert.ok(!logged.includes('guess') && !logged.includes(lookup.sessionid));
  const phone = g.client({ ...ALICE, udid: 'phone-a', authcode: 'sesame' });
  await phone.signIn();
  const hosts = await phone.accountData('gethosts');
  assert.deepEqual(hosts.groups.pending.map((r) => r.udid), ['node-new']);
  assert.equal(Buffer.from(hosts.groups.pending[0].hs_name, 'base64').toString(), 'Attic box');
  assert.deepEqual(hosts.groups.authorized.map((r) => r.udid), ['node-ok']);

  const authorized = node.next('authorize');
  const ack = await phone.request('authorize', [['hsudid', 'node-new']]);
  assert.equal(ack.fields.status, 'success');
  const auth = await authorized;
  assert.deepEqual([auth.fields.status, auth.fields.hsudid], ['success', 'node-new']);

  // Login and what follows it, in order.
  const since = node.received.length;
  const login = await node.doLogin();
  assert.equal(login.status, 'success');
  assert.match(login.ctoken, /^[0-9a-f]{32}$/);
  assert.ok(login.baseurl && login.baseresturl);
  assert.equal(login.displayname, 'Alice');
  const turn = await node.next('turndetails', { since });
  assert.deepEqual({ ...turn.fields, status: undefined },
    { status: undefined, ip: '127.0.0.1', udpport: '3478', tcpport: '5349', username: 'turnuser', password: 'turnpass', domain: 'example.test' });
  const outLog = JSON.stringify((await controlCall(g.controlPort, { cmd: 'log', dir: 'out', udid: 'node-new' })).frames);
  assert.ok(!outLog.includes('turnpass') && !outLog.includes(login.ctoken));
  const priv = await node.next('userprivilege', { since });
  assert.equal(priv.fields.status, 'success');
  assert.equal(priv.fields.upload_limit, '100');
  assert.equal(priv.fields.download_limit, '200');
  assert.equal(priv.fields.used_upload_limit, '0');
  assert.deepEqual(node.received.slice(since).map((m) => m.action).slice(0, 3), ['login', 'turndetails', 'userprivilege']);
  // The phone hears that another device of the account came online.
  const devlist = await phone.next((m) => m.action === 'notify' && m.doc.includes('<udid>node-new</udid>'), { since: 0 });
  assert.deepEqual(Object.keys(xml.fields(devlist.root)), ['selfdevicelist0']);
  assert.equal(devlist.root.children[0].children.find((c) => c.name === 'state').text, '1');

  // Follow-up requests, each answered as a "wsresponse" that the node's converter reads as rows.
  const rowsOf = async (action, type, group = type) => {
    const m = await node.request(action, [], 'wsresponse');
    assert.equal(m.action, 'wsresponse', action);
    const j = nodeJson(m.doc).wsresponse;
    assert.equal(j.type, type);
    assert.equal(j.status, 'success');
    const member = j[group];
    return member === '' ? [] : member.rows;
  };
  const homes = await node.request('gethosts', [], 'wsresponse');
  const hj = nodeJson(homes.doc).wsresponse;
  assert.equal(hj.type, 'homeservers');
  assert.deepEqual(hj.authorized.rows.map((r) => [r.udid, r.dnd]), [['node-ok', 'off'], ['node-new', 'off']]);
  assert.equal(hj.pending, '');

  const contacts = await rowsOf('getcontacts', 'contacts');
  assert.deepEqual(contacts.map((r) => [r.ccode, r.mobile]), [[BOB.ccode, BOB.mobile]]);
  const groups = await rowsOf('getgroups', 'groups');
  assert.deepEqual(groups.map((r) => [r.id, Buffer.from(r.name, 'base64').toString(), r.ccode, r.mobile]), [['g1', 'Family', '1', '5550001']]);
  const members = await rowsOf('getgroupcontacts', 'group_contacts');
  assert.deepEqual(members.map((r) => [r.gid, r.ccode, r.mobile, r.role, r.mute]), [['g1', '44', '7700900', '1', '0']]);
  const cols = await rowsOf('getcollections', 'collections');
  assert.deepEqual(cols.map((r) => [r.id, Buffer.from(r.name, 'base64').toString(), Buffer.from(r.path, 'base64').toString(), r.file_id, r.host_udid, r.owner_ccode, r.owner_mobile]), [
    ['c1', 'Photos', '/srv/photos', md5('+15550001/srv/photos'), 'node-ok', '1', '5550001'],
    ['c2', 'Docs & <notes>', '/srv/docs', md5('+15550001/srv/docs'), 'node-ok', '1', '5550001'],
  ]);
  const perms = await rowsOf('getcollectionpermissions', 'collection_permissions');
  assert.deepEqual(perms.map((r) => [r.cid, r.ccode, r.mobile, r.gid]), [['c1', '44', '7700900', ''], ['c2', '', '', 'g1']]);

  // Do-not-disturb: the node's request is answered to it and told to the phone.
  const phoneDnd = phone.next('dndhomeserver');
  const dnd = await node.request('dndhomeserver', [['hsudid', 'node-new'], ['action', 'on']]);
  assert.deepEqual([dnd.fields.status, dnd.fields.hsudid, dnd.fields.action], ['success', 'node-new', 'on']);
  assert.equal((await phoneDnd).fields.action, 'on');
  const other = await node.request('dndhomeserver', [['hsudid', 'node-ok'], ['action', 'on']]);
  assert.equal(other.fields.status, 'failure', 'a node sets only its own state');

  // Usage reports add up and come back as totals for this node.
  await node.request('updateuserusage', [['upload', '1.500000'], ['download', '0.000000']]);
  const usage = await node.request('updateuserusage', [['upload', '0.250000'], ['download', '2.000000']]);
  assert.deepEqual([usage.fields.status, usage.fields.mobile, usage.fields.hsudid, usage.fields.upload, usage.fields.download],
    ['success', ALICE.mobile, 'node-new', '1.750000', '2.000000']);

  // A collection made on the node is recorded, answered with its id, and announced to the phone.
  const phoneNote = phone.next((m) => m.action === 'notify' && m.doc.includes('<createcollection>'));
  const created = await node.request('createcollection', [['collectionname', b64('Music')], ['path', b64('/srv/music')], ['fileid', md5('+15550001/srv/music')], ['hostudid', 'node-new']]);
  const cf = created.fields;
  assert.equal(cf.status, 'success');
  assert.match(cf.collectionid, /^col-/);
  assert.deepEqual([Buffer.from(cf.collectionname, 'base64').toString(), Buffer.from(cf.path, 'base64').toString(), cf.udid, cf.frommobile],
    ['Music', '/srv/music', 'node-new', '+15550001']);
  assert.ok(cf.createdtime);
  assert.equal(xml.fields((await phoneNote).root).createcollection0, '');
  const info = await node.request('updatecollectioninfo', [['collectionid', cf.collectionid], ['payload', b64('{"updator_udid":"phone-a"}')]]);
  assert.equal(info.fields.status, 'success');
  const state = (await controlCall(g.controlPort, { cmd: 'state' })).accounts[0];
  assert.deepEqual(state.collection_updates.map((u) => [u.collectionid, u.payload.updator_udid]), [[cf.collectionid, 'phone-a']]);
  assert.equal(state.usage_reports.length, 2);

  // Keep-alives: sent on the interval, answered by the client, counted by the gateway.
  const ka = await controlCall(g.controlPort, { cmd: 'keepalive', mode: 'resume', interval_ms: 30 });
  assert.equal(ka.ok, true);
  const answered = await controlCall(g.controlPort, { cmd: 'wait', action: 'serverka', udid: 'node-new', timeout_ms: 5000 });
  assert.equal(answered.ok, true);
  assert.equal(answered.frame.fields.udid, 'node-new');
  await controlCall(g.controlPort, { cmd: 'keepalive', mode: 'stop' });
  const st = await controlCall(g.controlPort, { cmd: 'status' });
  const mine = st.connections.find((c) => c.udid === 'node-new');
  assert.ok(mine.keepalive.sent >= 1 && mine.keepalive.answered >= 1 && mine.keepalive.stopped);
});

test('keep-alive answers are timed from the keep-alive leaving; a late answer counts as late; reset clears the times', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());
  const node = g.client({ ...ALICE, udid: 'node-ok', homeServer: true, autoKeepalive: false });
  await node.signIn();
  const mine = async () => (await controlCall(g.controlPort, { cmd: 'status' })).connections.find((c) => c.udid === 'node-ok').keepalive;
  const settle = async (answered) => {
    for (let i = 0; i < 200 && (await mine()).answered < answered; i++) await new Promise((r) => setTimeout(r, 10));
    return mine();
  };
  const keepalive = async () => {
    const since = node.received.length;
    await controlCall(g.controlPort, { cmd: 'keepalive', mode: 'send', target: 'node-ok' });
    await node.next('serverka', { since });
  };

  // Two keep-alives, the first answered 200 ms late: answers match keep-alives in order.
  await keepalive();
  await new Promise((r) => setTimeout(r, 200));
  await keepalive();
  let ka = await mine();
  assert.ok(ka.waiting_ms >= 200, `the oldest one has waited ${ka.waiting_ms} ms`);
  assert.equal(ka.answer_ms.count, 0);
  node.send('serverka', []);
  node.send('serverka', []);
  ka = await settle(2);
  assert.equal(ka.answer_ms.count, 2);
  assert.ok(ka.answer_ms.max >= 200, `max ${ka.answer_ms.max}`);
  assert.ok(ka.answer_ms.last < ka.answer_ms.max && ka.answer_ms.mean < ka.answer_ms.max, JSON.stringify(ka.answer_ms));
  assert.equal(ka.waiting_ms, 0);

  // An answer nobody asked for is counted, not timed.
  node.send('serverka', []);
  ka = await settle(3);
  assert.equal(ka.answer_ms.count, 2);

  assert.deepEqual(await controlCall(g.controlPort, { cmd: 'keepalive', mode: 'reset', target: 'node-ok' }), { ok: true, reset: 1 });
  assert.deepEqual((await mine()).answer_ms, { count: 0, max: 0, last: 0, mean: 0 });
});

test('phone removes a node; unregister; phone asks a node to make a collection', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());
  const node = g.client({ ...ALICE, udid: 'node-ok', homeServer: true });
  await node.signIn();
  const phone = g.client({ ...ALICE, udid: 'phone-a', authcode: 'sesame' });
  await phone.signIn();

  const mo = node.next('mocreatecollection');
  phone.send('mocreatecollection', [['tohostid', 'hs-node-ok'], ['collectionname', b64('Trip')]]);
  const mf = (await mo).fields;
  assert.deepEqual([mf.tohostid, mf.mobile, Buffer.from(mf.collectionname, 'base64').toString()], ['hs-node-ok', ALICE.mobile, 'Trip']);

  const removed = node.next('deletehomeserver');
  const ans = await phone.request('deletehomeserver', [['hsudid', 'node-ok']]);
  assert.equal(ans.fields.status, 'success');
  const rf = (await removed).fields;
  assert.deepEqual([rf.status, rf.hsudid, rf.mobile], ['success', 'node-ok', ALICE.mobile]);
  // Removed means unknown: registering again makes it pending.
  const again = g.client({ ...ALICE, udid: 'node-ok', homeServer: true });
  await again.connect();
  await again.lookup();
  assert.equal((await again.register()).status, 'pending');

  const un = await phone.request('unregister', [['type', '3']]);
  assert.equal(un.fields.status, 'success');
});

test('relay: forwarded to the target user\'s devices with the sender stamped', async (t) => {
  const g = await startGateway();
  t.after(() => g.stop());
  const node = g.client({ ...ALICE, udid: 'node-ok', homeServer: true });
  const alicePhone = g.client({ ...ALICE, udid: 'phone-a', authcode: 'sesame' });
  const bob = g.client({ ...BOB, udid: 'phone-b' });
  await Promise.all([node.signIn(), alicePhone.signIn(), bob.signIn()]);

  // A forged sender is overwritten; both of Alice's devices get it when no device is named.
  const forged = { session: 'init_peer_connection', type: 'offer', collection_id: 'c1', from_user: '+15550001', from_udid: 'node-ok' };
  const atNode = node.next('relay');
  const atPhone = alicePhone.next('relay');
  bob.relay('+15550001', forged);
  for (const m of [await atNode, await atPhone]) {
    assert.deepEqual(m.relay, { ...forged, from_user: '+447700900', from_udid: 'phone-b' });
    assert.equal(m.fields.toudid, '');
  }

  // Named device only.
  const mark = (await controlCall(g.controlPort, { cmd: 'status' })).last_seq;
  const onlyNode = node.next('relay');
  bob.relay('+15550001', { session: 'peer_connection', type: 'candidate', candidate: { candidate: 'candidate:1 1 UDP 1 127.0.0.1 9 typ host' } }, 'node-ok');
  const got = await onlyNode;
  assert.equal(got.fields.toudid, 'node-ok');
  assert.equal(got.relay.candidate.candidate, 'candidate:1 1 UDP 1 127.0.0.1 9 typ host');
  const out = await controlCall(g.controlPort, { cmd: 'log', since: mark, dir: 'out', action: 'relay' });
  assert.deepEqual(out.frames.map((f) => f.udid), ['node-ok']);
  const inLog = await controlCall(g.controlPort, { cmd: 'log', since: mark, dir: 'in', action: 'relay' });
  assert.equal(inLog.frames[0].relay.type, 'candidate');

  // The node answers its own user: its own connection hears the echo too (it drops it by udid).
  const echo = node.next('relay');
  node.relay('+15550001', { session: 'homeserver_info', type: 'offer', rows: [] });
  assert.equal((await echo).relay.from_udid, 'node-ok');

  // Refusals go back to the sender.
  const cases = [
    [[['tomobile', '+19999999'], ['payload', b64('{}')]], /unknown user/],
    [[['tomobile', '+447700900'], ['payload', b64('not json')]], /not Base64 JSON/],
    [[['tomobile', '+447700900'], ['payload', b64('[1]')]], /not a JSON object/],
    [[['tomobile', '+447700900'], ['payload', b64('{}')], ['toudid', 'phone-zzz']], /not online/],
  ];
  for (const [fields, reason] of cases) {
    const ans = await node.request('relay', fields);
    assert.equal(ans.fields.status, 'failure');
    assert.match(ans.fields.reason, reason);
  }
});
