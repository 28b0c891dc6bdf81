'use strict';
// The phone's sessions end to end over the gateway and real WebRTC data channels, against a
// minimal stand-in node (fake-node.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startGateway, ALICE, BOB } = require('../../gateway/test/helpers');
const { GatewayClient } = require('../lib/gateway-client');
const { Phone } = require('../lib/phone');
const { FakeNode } = require('./fake-node');
const { fakePngHeader, pngSize } = require('../lib/png');

const PHONE = path.join(__dirname, '..', 'phone.js');

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

function fixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-phone-test-'));
  const folder = path.join(dir, 'Photos');
  const uploads = path.join(dir, 'uploads');
  fs.mkdirSync(path.join(folder, 'sub'), { recursive: true });
  fs.mkdirSync(uploads);
  fs.writeFileSync(path.join(folder, 'small.txt'), crypto.randomBytes(1000));
  fs.writeFileSync(path.join(folder, 'big.bin'), crypto.randomBytes(2 * 262144 + 77));
  fs.writeFileSync(path.join(folder, 'clip.mp4'), crypto.randomBytes(300000));
  fs.writeFileSync(path.join(folder, 'a.png'), fakePngHeader(800, 600));
  fs.writeFileSync(path.join(folder, 'sub', 'b.jpg'), fakePngHeader(10, 10));
  fs.writeFileSync(path.join(dir, 'upload.bin'), crypto.randomBytes(262144 + 5));
  return { dir, folder, uploads };
}

async function setup(t, refuse) {
  const fx = fixture();
  const g = await startGateway({
    keepalive_ms: 60000,
    accounts: [{ ...ALICE, nodes: [{ udid: 'node-ok' }], phones: [{ udid: 'phone-a' }],
      collections: [{ id: 'c1', name: 'Photos', path: fx.folder, host_udid: 'node-ok' }],
      permissions: [{ collection: 'c1', user: '+447700900' }] },
    { ...BOB, phones: [{ udid: 'phone-b' }] }],
  });
  const node = await new FakeNode({ url: g.url, ca: g.ca, ...ALICE, udid: 'node-ok', collectionId: 'c1', folder: fx.folder, uploads: fx.uploads, refuse }).start();
  t.after(async () => {
    node.stop();
    await g.stop();
    fs.rmSync(fx.dir, { recursive: true, force: true });
  });
  return { g, node, fx };
}

// node-datachannel's threads keep the process alive until they are cleaned up, after the last test.
test.describe('phone over WebRTC', () => {
test.after(() => require('node-datachannel').cleanup());

test('phone sessions against a stand-in node: sync, fetch, nochange, download, ranges, play, thumbnails, upload, close', async (t) => {
  const { g, node, fx } = await setup(t);
  const phone = new Phone({ gateway: g.url, ca: g.ca, ...ALICE, udid: 'phone-a', timeoutMs: 10000 });
  t.after(() => phone.close());
  await phone.signIn();

  const conn = await phone.connect({ collectionId: 'c1' });
  assert.deepEqual([conn.udid, conn.response], ['node-ok', 'accept']);
  assert.equal(phone.link.signalling.id, 2);

  // The size of a file to play comes from the metadata.
  await assert.rejects(phone.play({ path: 'clip.mp4' }), /cannot play clip\.mp4: .*sync first/);
  const meta = await phone.sync();
  assert.deepEqual([meta.response, meta.files], ['accept', 5]);
  assert.deepEqual(await phone.sync({ md5: 'collection-digest' }).then((r) => [r.response, r.reason]), ['reject', 'Metadata uptodate']);

  // Fetches on channels 4, 6, 8: one slice, three slices; "nochange"; download flag.
  const small = await phone.fetch({ path: 'small.txt' });
  assert.deepEqual([small.response, small.bytes, small.slices], ['accept', 1000, 1]);
  assert.equal(small.sha256, sha(fs.readFileSync(path.join(fx.folder, 'small.txt'))));
  const big = await phone.fetch({ path: 'big.bin' });
  assert.deepEqual([big.bytes, big.slices], [2 * 262144 + 77, 3]);
  const same = await phone.fetch({ path: 'small.txt', nochange: true });
  assert.deepEqual([same.response, same.reason], ['nochange', 'No change. File md5 synced']);
  const dl = await phone.fetch({ path: 'sub/b.jpg', download: true, out: path.join(fx.dir, 'b.out') });
  assert.equal(dl.response, 'accept');
  assert.deepEqual(fs.readFileSync(path.join(fx.dir, 'b.out')), fs.readFileSync(path.join(fx.folder, 'sub', 'b.jpg')));
  const missing = await phone.fetch({ fileId: 'feedfeedfeedfeedfeedfeedfeedfeed' });
  assert.deepEqual([missing.response, missing.reason], ['reject', 'File not found']);
  const viaSig = await phone.fetch({ path: 'small.txt', viaSignalling: true });
  assert.equal(viaSig.sha256, small.sha256);
  // A source that differs is a mismatch, not a success.
  await assert.rejects(phone.fetch({ path: 'small.txt', source: path.join(fx.folder, 'big.bin') }), /sha256/);
  // A "complete" that comes before the last bytes: the file is still taken whole, and how early it
  // came is reported.
  assert.equal(viaSig.completeEarlyBy, 0);
  node.completeFirst = true;
  const early = await phone.fetch({ path: 'big.bin' });
  assert.deepEqual([early.bytes, early.completeEarlyBy], [524365, 524365]);
  assert.ok((await phone.thumbnails()).completeEarlyBy > 0);
  node.completeFirst = false;

  // Two ranges on one stream channel, then close it.
  const r1 = await phone.stream({ path: 'clip.mp4', start: 1000, end: 1999 });
  assert.deepEqual([r1.response, r1.bytes], ['accept', 1000]);
  const r2 = await phone.stream({ path: 'clip.mp4', start: 262000, end: 299999 });
  assert.equal(r2.bytes, 38000);
  assert.equal((await phone.streamClose({ path: 'clip.mp4' })).closed, true);

  // Four ranges asked back to back on a new stream channel: each comes whole, checked, and the order
  // they came in is reported, also when the node serves the first one last.
  const asked = [[0, 999], [262000, 299999], [5000, 5000], [1000, 263000]];
  const ahead = async () => {
    const r = await phone.streamRanges({ path: 'clip.mp4', ranges: asked.map(([start, end]) => ({ start, end })) });
    await phone.streamClose({ path: 'clip.mp4' });
    return r.ranges.map((x) => [x.start, x.end]);
  };
  assert.deepEqual(await ahead(), asked);
  node.holdFirstRange = 3;
  assert.deepEqual(await ahead(), [asked[1], asked[2], asked[3], asked[0]]);
  node.holdFirstRange = 0;
  // Bytes that differ from the source are a mismatch, whatever the order.
  await assert.rejects(phone.streamRanges({ path: 'clip.mp4', source: path.join(fx.folder, 'big.bin'), ranges: [{ start: 0, end: 9 }] }),
    /bytes 0-9 differ from the source/);
  await phone.streamClose({ path: 'clip.mp4' });

  // Playing the whole file: ranges on one channel, in file order and shuffled (a range of 280000
  // bytes comes in two slices), then the stream is closed; one 1 MiB range takes the whole file.
  const clip = sha(fs.readFileSync(path.join(fx.folder, 'clip.mp4')));
  const clipId = phone.resolve('clip.mp4').fileId;
  const mark = node.received.length;
  const inOrder = await phone.play({ path: 'clip.mp4', rangeSize: 100000 });
  assert.deepEqual([inOrder.response, inOrder.ranges, inOrder.bytes, inOrder.sha256, inOrder.verified, inOrder.closed],
    ['accept', 3, 300000, clip, true, true]);
  assert.ok(inOrder.rate > 0);
  const shuffled = await phone.play({ path: 'clip.mp4', rangeSize: 280000, order: 'random' });
  assert.deepEqual([shuffled.ranges, shuffled.bytes, shuffled.sha256, shuffled.closed], [2, 300000, clip, true]);
  const whole = await phone.play({ fileId: clipId });
  assert.deepEqual([whole.ranges, whole.sha256, whole.verified], [1, clip, false]);
  const media = node.received.slice(mark).filter((m) => m.session === 'mediastream');
  assert.deepEqual(media.map((m) => (m.type === 'close' ? 'close' : `${m.is_first_req}:${m.start_byte}-${m.end_byte}`)).filter((_, i) => i < 4 || i > 6),
    ['1:0-99999', '0:100000-199999', '0:200000-299999', 'close', '1:0-299999', 'close']);
  assert.deepEqual(media.slice(4, 7).map((m) => (m.type === 'close' ? 'close' : Number(m.start_byte))).sort(), [0, 280000, 'close']);
  assert.deepEqual(media.slice(4, 6).map((m) => m.is_first_req), ['1', '0']);
  const seqnos = media.filter((m) => m.type === 'request').map((m) => Number(m.seqno));
  assert.ok(seqnos.every((n, i) => i === 0 || n > seqnos[i - 1]), `seqno counts up: ${seqnos}`);
  // A range that differs from the source fails the play, and the stream is closed all the same.
  await assert.rejects(phone.play({ path: 'clip.mp4', source: path.join(fx.folder, 'big.bin') }), /bytes 0-299999 differ from the source/);
  assert.equal(phone.link.channels.has(clipId), false);
  assert.equal(node.received.at(-1).type, 'close');

  const thumbs = path.join(fx.dir, 'thumbs', 'root');
  const th = await phone.thumbnails({ outDir: thumbs });
  assert.deepEqual([th.response, th.images, th.outDir], ['accept', 1, thumbs]);
  assert.deepEqual(th.entries.map((e) => [e.name, e.width, e.height, e.bytes]), [[`${phone.resolve('a.png').fileId}_thumb.png`, 96, 72, 33]]);
  assert.deepEqual(fs.readdirSync(thumbs), [th.entries[0].name]);
  assert.deepEqual(pngSize(fs.readFileSync(path.join(thumbs, th.entries[0].name))), { width: 96, height: 72 });
  const thSub = await phone.thumbnails({ folder: 'sub' });
  assert.equal(thSub.images, 1);

  const up = await phone.upload({ file: path.join(fx.dir, 'upload.bin'), name: 'new.bin' });
  assert.deepEqual([up.response, up.bytes, up.ackReason], ['accept', 262144 + 5, 'Data channel opened. Send the the file.']);
  assert.deepEqual(fs.readFileSync(path.join(fx.uploads, 'new.bin')), fs.readFileSync(path.join(fx.dir, 'upload.bin')));

  // The channel numbering stayed in step with the node's through all of the above.
  const peer = [...node.peers.values()][0];
  assert.equal(phone.link.nextId, peer.nextId);
  assert.ok(!node.received.some((m) => m.error), JSON.stringify(node.received.filter((m) => m.error)));

  await phone.disconnect();
  const offers = node.received.filter((m) => m.session === 'file' && m.type === 'close');
  assert.equal(offers.at(-1).file_id, '', 'closing names no file, so the node closes the signalling channel');
});

test('refusals: rejects are reported with their reasons, a silent node is "noanswer"', async (t) => {
  const { g, fx } = await setup(t, new Set(['file:offer', 'mediastream:request', 'thumbnails:offer']));
  const phone = new Phone({ gateway: g.url, ca: g.ca, ...ALICE, udid: 'phone-a', timeoutMs: 10000 });
  t.after(() => phone.close());
  await phone.signIn();
  await phone.connect({ collectionId: 'c1' });
  assert.deepEqual(await phone.fetch({ path: 'small.txt' }).then((r) => [r.response, r.reason]), ['reject', 'Permission denied']);
  const before = phone.link.nextId;
  const up = await phone.upload({ file: path.join(fx.folder, 'small.txt') });
  assert.deepEqual([up.response, up.reason], ['reject', 'Permission denied']);
  assert.equal(phone.link.nextId, before, 'a refused upload gives its channel id back');
  const s = await phone.stream({ path: 'clip.mp4', start: 0, end: 9 });
  assert.deepEqual([s.response, s.reason], ['reject', 'Permission denied']);
  assert.equal(phone.link.channels.has(phone.resolve('clip.mp4').fileId), false, 'a refused range gives its channel back');
  const ahead = await phone.streamRanges({ path: 'clip.mp4', ranges: [{ start: 0, end: 9 }, { start: 10, end: 19 }] });
  assert.deepEqual([ahead.response, ahead.reason, ahead.arrived], ['reject', 'Permission denied', 0]);
  assert.equal(phone.link.channels.has(phone.resolve('clip.mp4').fileId), false);
  assert.equal((await phone.thumbnails({ timeoutMs: 1000 })).response, 'noanswer');
  await assert.rejects(phone.connect({ collectionId: 'nope' }), /not among the account's collections/);
});

test('a contact reaches the owner\'s node; the owner\'s phone asks for device lists and authorises a new node', async (t) => {
  const { g, fx } = await setup(t);
  const bob = new Phone({ gateway: g.url, ca: g.ca, ...BOB, udid: 'phone-b', timeoutMs: 10000 });
  t.after(() => bob.close());
  await bob.signIn();
  const shared = await bob.collections();
  assert.deepEqual(shared.map((c) => [c.id, c.owner, c.hostUdid]), [['c1', '+15550001', 'node-ok']]);
  await bob.connect({ collectionId: 'c1' });
  const got = await bob.fetch({ path: 'small.txt' });
  assert.equal(got.sha256, sha(fs.readFileSync(path.join(fx.folder, 'small.txt'))));
  await bob.disconnect();

  const alice = new Phone({ gateway: g.url, ca: g.ca, ...ALICE, udid: 'phone-a', timeoutMs: 10000 });
  t.after(() => alice.close());
  await alice.signIn();
  const info = await alice.info('node-ok');
  assert.deepEqual(info.rows, [{ udid: 'node-ok', is_hs: true, collection_ids: ['c1'] }]);
  // authorize --wait: the node registers only after the phone started waiting.
  const waiting = alice.authorize('node-new', { wait: true });
  const newNode = new GatewayClient({ url: g.url, ca: g.ca, ...ALICE, udid: 'node-new', homeServer: true });
  t.after(() => newNode.close());
  await newNode.connect();
  await newNode.lookup();
  assert.equal((await newNode.register()).status, 'pending');
  const authorized = newNode.next('authorize');
  assert.deepEqual(await waiting, { op: 'authorize', udid: 'node-new', response: 'accept', reason: '' });
  assert.equal((await authorized).fields.hsudid, 'node-new');
  assert.equal((await newNode.doLogin()).status, 'success');
});

test('command line: result lines and exit codes', async (t) => {
  const { g, fx } = await setup(t);
  const run = (args) => new Promise((resolve) => {
    const p = spawn(process.execPath, [PHONE, '--gateway', g.url, '--ca', g.ca, '--ccode', ALICE.ccode, '--mobile', ALICE.mobile, '--udid', 'phone-a',
      '--timeout-ms', '10000', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve({ code, lines: out.trim().split('\n'), err }));
  });
  const thumbs = path.join(fx.dir, 'cli-thumbs');
  const ok = await run(['hosts', 'connect', '--collection', 'c1', 'fetch', '--path', 'big.bin', 'fetch', '--path', 'sub/b.jpg',
    '--nochange', '--expect', 'nochange', 'stream', '--path', 'clip.mp4', '--range', '0-99', 'sync', 'play', '--path', 'clip.mp4',
    '--range-size', '100000', '--order', 'random', 'thumbnails', '--out', thumbs, 'close']);
  assert.equal(ok.code, 0, ok.lines.join('\n') + ok.err);
  assert.deepEqual(ok.lines.map((l) => l.split(' ').slice(0, 2).join(' ').replace(/^thumb .*/, 'thumb')),
    ['ok signin', 'ok hosts', 'ok connect', 'ok fetch', 'ok fetch', 'ok stream', 'ok sync', 'ok play', 'thumb', 'ok thumbnails', 'ok close']);
  assert.match(ok.lines[3], new RegExp(`bytes=${2 * 262144 + 77} slices=3 sha256=${sha(fs.readFileSync(path.join(fx.folder, 'big.bin')))}`));
  assert.match(ok.lines[4], /response=nochange/);
  assert.match(ok.lines[7], new RegExp(`order=random ranges=3 bytes=300000 sha256=${sha(fs.readFileSync(path.join(fx.folder, 'clip.mp4')))} rate=[\\d.]+MiB/s verified=true`));
  assert.match(ok.lines[8], /^thumb name=[0-9a-f]{32}_thumb\.png size=96x72 bytes=33$/);
  assert.match(ok.lines[9], new RegExp(`images=1 out=${thumbs} `));
  assert.deepEqual(fs.readdirSync(thumbs), [ok.lines[8].split(' ')[1].slice(5)]);

  const bad = await run(['connect', '--collection', 'c1', 'fetch', '--path', 'small.txt', '--source', path.join(fx.folder, 'clip.mp4'),
    'fetch', '--file-id', '0000', 'close']);
  assert.equal(bad.code, 1);
  assert.match(bad.lines[2], /^FAIL fetch mismatch=.*sha256/);
  assert.match(bad.lines[3], /^FAIL fetch response=reject reason="File not found" .*expected=accept/);
  assert.match(bad.lines[4], /^ok close/);
});
});
