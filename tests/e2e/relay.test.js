'use strict';
// Relay messages the node must not act on (addressed to another device, or its own coming back),
// and the profile switch, against the real node. A message that must get no answer is followed by
// one that is answered: once that answer is in, the first one has been handled, in order.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startOnline, signedInPhone, releasePhones, makeAppDir, scenarioFor, IDENTITY, ACCOUNT, ROOT } = require('./harness');
const msgs = require(path.join(ROOT, 'tools', 'phone', 'lib', 'messages'));

const UDID = 'node-7';
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
const OWNER_2 = { ...OWNER, udid: 'phone-2' };
const STRANGER = { ccode: '44', mobile: '7700900456', udid: 'cara-phone' };
// The number the desktop client switched the account to.
const SWITCHED_TO = { ccode: '44', mobile: '7700900123' };

test.after(() => releasePhones());

async function online(t, { accounts = [] } = {}) {
  const app = makeAppDir({ hostClients: [
    { udid: 'desktop-1', type: 'react-electron' },
    { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] },
  ] });
  const scenario = scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }], extra: { phones: [{ udid: OWNER.udid }, { udid: OWNER_2.udid }] } });
  scenario.accounts.push(...accounts);
  const { gw, node } = await startOnline(t, app, scenario, { udid: UDID, collectionId: 'col-1' });
  return { app, gw, node };
}

const lastSeq = async (gw) => (await gw.control({ cmd: 'status' })).last_seq;
// What the node relayed after a point of the gateway's record.
async function relaysOfNode(gw, since) {
  const { frames } = await gw.control({ cmd: 'log', dir: 'in', action: 'relay', udid: UDID, since });
  return frames.map((f) => [f.relay.session, f.relay.type, f.relay.to_udid, f.relay.sp_offer_key]);
}

let keys = 0;
// The owner's admission offer, addressed to the node as a phone addresses it; resolves with the
// node's answer, matched by the offer's own key.
async function admitted(phone) {
  const key = `probe-${++keys}`;
  phone.gw.relay(IDENTITY, msgs.initPeerConnectionOffer({ collectionId: 'col-1', spOfferKey: key, toUdid: UDID }), UDID);
  const answer = await phone.gw.nextRelay((r) => r.session === 'init_peer_connection' && r.sp_offer_key === key);
  assert.strictEqual(answer.response, 'accept');
  return key;
}

test('a relay for another device, or the node\'s own relay come back, gets no answer; one addressed to the node does', async (t) => {
  const { gw } = await online(t);
  const owner = await signedInPhone(t, gw, OWNER);
  const owner2 = await signedInPhone(t, gw, OWNER_2);
  // Each phone coming online gets the node's host list offered; phone-2's copy is the node's own
  // relay as the gateway delivers it (from_user and from_udid stamped with the node's identity).
  const isInfoOffer = (r) => r.session === 'homeserver_info' && r.type === 'offer';
  await owner.gw.nextRelay(isInfoOffer, { since: 0 });
  const ownOffer = await owner2.gw.nextRelay(isInfoOffer, { since: 0 });
  assert.deepStrictEqual([ownOffer.from_user, ownOffer.from_udid, ownOffer.to_udid], [IDENTITY, UDID, OWNER_2.udid]);

  // Pushed by the gateway's control channel: the gateway itself routes by "toudid", so only a
  // gateway that misroutes (or forwards a broadcast to its sender) puts these on the node's link.
  const cases = [
    ['an admission offer whose toudid names phone-2', (key) => ({ toudid: OWNER_2.udid,
      payload: { ...msgs.initPeerConnectionOffer({ collectionId: 'col-1', spOfferKey: key, toUdid: OWNER_2.udid }), from_user: IDENTITY, from_udid: OWNER.udid } })],
    ['the node\'s homeserver_info offer to phone-2, broadcast back to the node', () => ({ toudid: '', payload: ownOffer })],
  ];
  for (const [what, relay] of cases) {
    const since = await lastSeq(gw);
    await gw.control({ cmd: 'relay', target: UDID, ...relay(`ignored-${++keys}`) });
    const key = await admitted(owner);
    assert.deepStrictEqual(await relaysOfNode(gw, since), [['init_peer_connection', 'answer', OWNER.udid, key]], what);
  }
});

test('profile switch: a stranger naming the account\'s numbers is ignored; the account\'s phone ends the node without reconnect', async (t) => {
  const { app, gw, node } = await online(t, { accounts: [{ ccode: STRANGER.ccode, mobile: STRANGER.mobile, display_name: 'Cara', phones: [{ udid: STRANGER.udid }] }] });
  const owner = await signedInPhone(t, gw, OWNER);
  const stranger = await signedInPhone(t, gw, STRANGER);
  // The desktop client has switched the account and rewritten its sign-in record; the switch names
  // both numbers the way that record holds them.
  fs.writeFileSync(path.join(app.dir, 'recent_login.json'), JSON.stringify({
    ccode: SWITCHED_TO.ccode, mobile: SWITCHED_TO.mobile, prev_ccode: ACCOUNT.ccode, prev_mobile: ACCOUNT.mobile }));
  const profileSwitch = { req_id: 'switch-1', session: 'adhoc', type: 'profile_switch',
    prev_user: ACCOUNT.ccode + ACCOUNT.mobile, current_user: SWITCHED_TO.ccode + SWITCHED_TO.mobile };

  const since = await lastSeq(gw);
  stranger.gw.relay(IDENTITY, profileSwitch);
  await gw.waitFrame('relay', { since, udid: STRANGER.udid });  // forwarded to the node before the owner's offer
  await admitted(owner);
  assert.strictEqual(node.child.exitCode, null, 'still online after the stranger\'s switch');
  assert.match(fs.readFileSync(app.logFile, 'utf8'), /profile_switch: sender \[\+447700900456\] is neither user, ignored/);

  owner.gw.relay(IDENTITY, profileSwitch);
  await node.wait(/switched to another number/);
  assert.strictEqual((await node.exited).code, 7);
  assert.strictEqual((await gw.frames('register')).filter((f) => f.udid === UDID).length, 1, 'no reconnect');
});
