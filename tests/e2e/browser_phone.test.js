'use strict';
// A phone whose WebRTC stack is headless Chromium's: the node answers Chromium's offer, sends it a
// file and takes one from it, both several slices long.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, waitFor, tmpDir, ACCOUNT } = require('./harness');
const { CHROMIUM, BrowserPeer } = require('./chromium');
const { Phone } = require('../../tools/phone/lib/phone');

const UDID = 'node-7';
const SIZE = 3 * 1024 * 1024 + 5; // twelve full slices and a short one (".bin" files are not shared)
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('a phone on Chromium fetches a file and uploads one', { skip: !CHROMIUM && 'Chromium is not installed (scripts/setup installs it)' }, async (t) => {
  const app = makeAppDir({
    hostClients: [{ udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: { 'clip.mp4': crypto.randomBytes(SIZE) },
  });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID }] }) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  const browser = await BrowserPeer.launch();
  t.after(() => browser.close());
  await node.wait(/You are Online!!/);
  await waitFor(() => app.readMetadata()['col-1'].md5, 'the collection scanned');

  const phone = new Phone({ gateway: gw.url, ca: gw.ca, ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1',
    peerConnection: browser.peerConnectionClass() });
  t.after(() => phone.close());
  await phone.signIn();
  await phone.connect({ collectionId: 'col-1' });

  // Checked against the source file: size, slice sizes and count, SHA-256, the completion notice.
  const got = await phone.fetch({ path: 'clip.mp4' });
  assert.strictEqual(got.response, 'accept', JSON.stringify(got));
  assert.strictEqual(got.slices, 13);
  assert.strictEqual(got.sha256, sha256(path.join(app.collection, 'clip.mp4')));

  const upload = path.join(tmpDir('qm-e2e-up-'), 'up.mp4');
  fs.writeFileSync(upload, crypto.randomBytes(SIZE));
  const sent = await phone.upload({ file: upload, name: 'from-chromium.mp4' });
  assert.strictEqual(sent.response, 'accept');
  const landed = path.join(app.collection, 'from-chromium.mp4');
  await waitFor(() => fs.statSync(landed).size === SIZE, 'the upload in the collection folder');
  assert.strictEqual(sha256(landed), sha256(upload));

  await phone.close();
  assert.deepStrictEqual(browser.faults, []);
  assert.strictEqual((await node.stop()).code, 0);
  assert.deepStrictEqual(node.err.lines.filter((l) => /AddressSanitizer|LeakSanitizer|runtime error/.test(l)), []);
});
