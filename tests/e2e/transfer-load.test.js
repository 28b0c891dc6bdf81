'use strict';
// Many transfers at once: four phones fetch four files each while a fifth vanishes mid-transfer;
// everything else arrives intact, the vanished peer is removed and the node gives back its threads
// and descriptors.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { startOnline, signedInPhone, releasePhones, PhoneProcess, makeAppDir, scenarioFor, waitFor, ACCOUNT } = require('./harness');

const UDID = 'node-7';
const MiB = 1024 * 1024;
const owner = (udid) => ({ ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid });
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
// Sizes that differ, so that a file sent on another file's channel cannot pass for it.
const FILES = { 'f1.dat': 3 * MiB + 1, 'f2.dat': 2 * MiB + 17, 'f3.dat': MiB + 5, 'f4.dat': 262145, 'big.dat': 64 * MiB };

test.after(() => releasePhones());

test('four phones fetch four files each at once while a fifth vanishes mid-transfer', async (t) => {
  const app = makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: Object.fromEntries(Object.entries(FILES).map(([name, size]) => [name, crypto.randomBytes(size)])),
  });
  t.after(() => fs.rmSync(app.collection, { recursive: true, force: true }));
  const scenario = scenarioFor(app, {
    nodes: [{ udid: UDID, status: 'registered' }],
    extra: { phones: [1, 2, 3, 4].map((i) => ({ udid: `phone-${i}` })) },
  });
  scenario.accounts.push({ ccode: BEN.ccode, mobile: BEN.mobile, display_name: 'Ben', phones: [{ udid: BEN.udid }] });
  const { gw, node } = await startOnline(t, app, scenario, { udid: UDID, collectionId: 'col-1' });
  const removed = () => fs.readFileSync(app.logFile, 'utf8').split('RemovePeer: REMOVED').length - 1;

  // One peer's whole life first, so that whatever the node sets up once for its first peer is
  // part of the baseline.
  const devices = [owner('phone-1'), owner('phone-2'), owner('phone-3'), BEN];
  const phones = await Promise.all(devices.map((d) => signedInPhone(t, gw, d)));
  await phones[0].connect({ collectionId: 'col-1' });
  assert.strictEqual((await phones[0].fetch({ path: 'f4.dat' })).response, 'accept');
  await phones[0].disconnect();
  await waitFor(() => removed() >= 1, 'the first peer removed');
  const baseline = { threads: node.threads(), fds: node.descriptors() };

  await Promise.all(phones.map((p) => p.connect({ collectionId: 'col-1' })));
  const vanishing = PhoneProcess.start(gw, owner('phone-4'), ['connect', '--collection', 'col-1', 'fetch', '--path', 'big.dat', '--stall-after', String(4 * MiB)]);
  t.after(() => vanishing.kill());
  const killed = vanishing.wait(/^stalled fetch /, { timeout: 60000 }).then(() => vanishing.kill());
  killed.catch(() => {});  // awaited below, after the other fetches
  const names = Object.keys(FILES).filter((n) => n !== 'big.dat');
  const results = await Promise.all(phones.map((p) => Promise.all(names.map((name) => p.fetch({ path: name })))));
  await killed;
  results.forEach((rs, i) => rs.forEach((r, j) => {
    // The phone has compared the size, the slices and the SHA-256 with the file.
    assert.deepStrictEqual([r.response, r.bytes], ['accept', FILES[names[j]]], `${devices[i].udid} ${names[j]}`);
  }));

  await waitFor(() => removed() >= 2, 'the vanished phone\'s peer removed', 120000);
  assert.strictEqual(node.child.exitCode, null, 'the node goes on');
  await Promise.all(phones.map((p) => p.disconnect()));
  await waitFor(() => removed() >= 2 + phones.length, 'every peer removed');
  await waitFor(() => node.threads() <= baseline.threads + 1 && node.descriptors() <= baseline.fds + 2,
    `threads and descriptors back near ${JSON.stringify(baseline)}`, 30000).catch((e) => {
    throw new Error(`${e.message}: now ${node.threads()} threads, ${node.descriptors()} descriptors`);
  });
  assert.strictEqual((await node.stop()).code, 0);
});
