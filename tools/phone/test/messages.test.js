'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const msgs = require('../lib/messages');
const { readZip, writeZip } = require('../lib/zip');
const { pngSize, fakePngHeader } = require('../lib/png');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkThumbnails, saveThumbnails, Mismatch } = require('../lib/sessions');
const { parseArgs, expected } = require('../phone');

const GUID = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;

function strip(m) {
  assert.match(m.req_id, GUID);
  const { req_id: _ignored, ...rest } = m;
  return rest;
}

test('relay messages carry the fields the node reads', () => {
  const cases = [
    [msgs.initPeerConnectionOffer({ collectionId: 'c1' }), { session: 'init_peer_connection', type: 'offer', collection_id: 'c1' }],
    [msgs.initPeerConnectionOffer({ collectionId: 'c1', gid: 'g1', spOfferKey: 'k', toUdid: 'n1' }),
      { session: 'init_peer_connection', type: 'offer', collection_id: 'c1', gid: 'g1', sp_offer_key: 'k', to_udid: 'n1' }],
    [msgs.peerConnectionOffer({ collectionId: 'c1', sdp: 'v=0\r\n' }),
      { session: 'peer_connection', type: 'offer', collection_id: 'c1', data: { type: 'offer', sdp: 'v=0\r\n' } }],
    [msgs.peerConnectionOffer({ collectionId: 'c1', gid: 'g1', sdp: 'x' }),
      { session: 'peer_connection', type: 'offer', collection_id: 'c1', gid: 'g1', data: { type: 'offer', sdp: 'x' } }],
    [msgs.peerCandidate({ candidate: 'a=candidate:1 1 UDP 2 10.0.0.1 5000 typ host' }),
      { session: 'peer_connection', type: 'candidate', candidate: { candidate: 'candidate:1 1 UDP 2 10.0.0.1 5000 typ host' } }],
    [msgs.peerCandidate({ candidate: 'candidate:1', mid: '0' }),
      { session: 'peer_connection', type: 'candidate', candidate: { candidate: 'candidate:1', sdpMLineIndex: 0, sdpMid: '0' } }],
    [msgs.homeServerInfoOffer(), { session: 'homeserver_info', type: 'offer' }],
    [msgs.homeServerInfoOffer({ toUdid: 'n1' }), { session: 'homeserver_info', type: 'offer', to_udid: 'n1' }],
  ];
  for (const [got, want] of cases) assert.deepEqual(strip(got), want);
});

test('control messages match the session tables', () => {
  const c = { collectionId: 'c1', gid: 'g1' };
  const cases = [
    ['fetch', msgs.fileOffer({ ...c, fileId: 'f1' }), { session: 'file', type: 'offer', collection_id: 'c1', gid: 'g1', query: { file_id: 'f1' } }],
    ['fetch without a group', msgs.fileOffer({ collectionId: 'c1', fileId: 'f1', md5: 'm', download: true, isStreaming: true, fileName: 'a.jpg' }),
      { session: 'file', type: 'offer', collection_id: 'c1', query: { file_id: 'f1', file_name: 'a.jpg', md5: 'm', download: 'true', is_streaming: 'true' } }],
    ['accept-ack', msgs.fileAcceptAck({ ...c, fileId: 'f1' }),
      { session: 'file', type: 'answer', collection_id: 'c1', gid: 'g1', response: 'accept-ack', response_details: { file_id: 'f1' } }],
    ['accept-ack over signalling', msgs.fileAcceptAck({ collectionId: 'c1', fileId: 'f1', useSignallingChannel: true }),
      { session: 'file', type: 'answer', collection_id: 'c1', response: 'accept-ack', response_details: { file_id: 'f1' }, useSignallingChannelForMedia: 'true' }],
    ['upload', msgs.uploadRequest({ ...c, fileId: 'u1', fileName: 'new.png' }),
      { session: 'file', type: 'offer', collection_id: 'c1', gid: 'g1', query: { file_id: 'u1', file_name: 'new.png', uploading: 'true' } }],
    ['close', msgs.fileClose({ collectionId: 'c1', fileId: 'f1' }), { session: 'file', type: 'close', collection_id: 'c1', file_id: 'f1' }],
    ['thumbnails', msgs.thumbnailsOffer({ collectionId: 'c1', folderId: 'd1' }),
      { session: 'thumbnails', type: 'offer', collection_id: 'c1', gid: '', query: { file_id: 'd1' } }],
    ['thumbnails accept-ack', msgs.thumbnailsAcceptAck({ ...c, folderId: 'd1' }),
      { session: 'thumbnails', type: 'answer', collection_id: 'c1', gid: 'g1', response: 'accept-ack', response_details: { file_id: 'd1' } }],
    ['range', msgs.streamRequest({ collectionId: 'c1', fileId: 'v1', seqno: 3, startByte: 1000, endByte: 1999, isFirstReq: true }),
      { session: 'mediastream', type: 'request', collection_id: 'c1', gid: '', file_id: 'v1', seqno: '3', start_byte: '1000', end_byte: '1999', is_first_req: '1' }],
    ['range close', msgs.streamClose({ collectionId: 'c1', fileId: 'v1' }), { session: 'mediastream', type: 'close', collection_id: 'c1', gid: '', file_id: 'v1' }],
    ['metadata', msgs.syncMetadataOffer({ ...c, md5: 'abc' }), { session: 'syncmetadata', type: 'offer', collection_id: 'c1', gid: 'g1', query: { md5: 'abc' } }],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(strip(got), want, name);
  assert.deepEqual(msgs.signal({ a: 1 }), { type: 'signal', msg: { a: 1 } });
});

test('upload header and slicing follow the node\'s rules', () => {
  const cases = [
    [0, 0, 1, true], [1, 1, 1, true], [262143, 262143, 1, true], [262144, 262144, 1, true], [262145, 262144, 2, false], [1048576, 262144, 4, true],
  ];
  for (const [size, sliceSize, chunks, last] of cases) {
    assert.deepEqual(msgs.slicePlan(size), { sliceSize, chunks }, `size ${size}`);
    if (size === 1048576) continue; // four full slices: "last" is about the first slice only
    const h = msgs.fileHeader({ fileId: 'u1', fileName: 'a.bin', mimeType: 'application/octet-stream', size, collectionId: 'c1' });
    assert.equal(h.last, last, `size ${size}`);
    assert.deepEqual({ ...h, id: undefined }, { id: undefined, fileId: 'u1', mimetype: 'application/octet-stream', isStreaming: false, first: true,
      startByte: 0, seqno: 0, filename: 'a.bin', filesize: size, streamFileSize: 0, collectionId: 'c1', chunks, type: 'file', last });
  }
});

test('what arrives on a channel is told apart; response_details is read in both forms', () => {
  assert.equal(msgs.classify(Buffer.from([1])).kind, 'data');
  assert.equal(msgs.classify('{"type":"file","first":true}').kind, 'header');
  assert.deepEqual(msgs.classify('{"type":"signal","msg":{"session":"notify"}}'), { kind: 'signal', msg: { session: 'notify' } });
  assert.equal(msgs.classify('{"type":"signal","msg":"x"}').kind, 'junk');
  assert.equal(msgs.classify('not json').kind, 'junk');
  assert.deepEqual(msgs.details({ response_details: { reason: 'r' } }), { reason: 'r' });
  assert.deepEqual(msgs.details({ response_details: '{"file_id":"f"}' }), { file_id: 'f' });
  assert.deepEqual(msgs.details({ response_details: '{broken' }), {});
  assert.deepEqual(msgs.details({}), {});
});

test('thumbnail archives: entries read back, PNG size checked, bad archives refused', () => {
  const files = [{ name: 'a1_thumb.JPG', data: fakePngHeader(96, 64) }, { name: 'b2_thumb.png', data: fakePngHeader(40, 96) }];
  for (const deflate of [true, false]) {
    const zip = writeZip(files, { deflate });
    assert.deepEqual(readZip(zip).map((e) => [e.name, e.data.length]), [['a1_thumb.JPG', 33], ['b2_thumb.png', 33]]);
    assert.deepEqual(checkThumbnails(zip).map((s) => [s.width, s.height]), [[96, 64], [40, 96]]);
  }
  assert.deepEqual(pngSize(fakePngHeader(1, 2)), { width: 1, height: 2 });
  const bad = [
    [writeZip([{ name: 'big_thumb.png', data: fakePngHeader(97, 10) }]), /larger than 96x96/],
    [writeZip([{ name: 'x_thumb.png', data: Buffer.from('GIF89a............................') }]), /not a PNG/],
    [writeZip([{ name: 'photo.png', data: fakePngHeader(10, 10) }]), /not named/],
  ];
  for (const [zip, re] of bad) assert.throws(() => checkThumbnails(zip), re);
  const corrupt = writeZip([{ name: 'a_thumb.png', data: fakePngHeader(10, 10) }], { deflate: false });
  corrupt[30 + 11 + 20] ^= 0xff; // inside the stored data (after the 30-byte header and the name)
  assert.throws(() => readZip(corrupt), /CRC mismatch/);
  assert.throws(() => readZip(Buffer.alloc(30)), /end-of-central-directory/);
});

test('thumbnail entry names that would leave the output folder are refused, and nothing is written', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-thumbs-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const out = path.join(root, 'out');
  const png = fakePngHeader(10, 10);
  const good = { name: 'a1_thumb.png', data: png };
  const escaping = ['../x_thumb.png', '../../x_thumb.png', 'sub/x_thumb.png', `${root}/x_thumb.png`, '/x_thumb.png', 'sub\\x_thumb.png',
    '.._thumb.png', 'x\0_thumb.png'];
  for (const name of escaping) {
    // The bad entry after a good one: the archive is refused whole, not written up to the bad entry.
    assert.throws(() => checkThumbnails(writeZip([good, { name, data: png }])), (e) => e instanceof Mismatch && /plain file name/.test(e.message), name);
    assert.throws(() => saveThumbnails([{ name, data: png }], out), Mismatch, name);
  }
  assert.throws(() => checkThumbnails(writeZip([good, good])), /appears twice/);
  assert.deepEqual(fs.readdirSync(root).filter((f) => f !== 'out'), []);
  assert.deepEqual(fs.existsSync(out) ? fs.readdirSync(out) : [], []);

  const entries = checkThumbnails(writeZip([good, { name: 'b2_thumb.JPG', data: fakePngHeader(96, 50) }]));
  assert.deepEqual(entries.map((e) => [e.name, e.width, e.height, e.bytes]), [['a1_thumb.png', 10, 10, 33], ['b2_thumb.JPG', 96, 50, 33]]);
  saveThumbnails(entries, path.join(out, 'new'));
  assert.deepEqual(fs.readdirSync(path.join(out, 'new')).sort(), ['a1_thumb.png', 'b2_thumb.JPG']);
  assert.deepEqual(fs.readFileSync(path.join(out, 'new', 'a1_thumb.png')), png);
});

test('command line: steps, their options and the expected answers', () => {
  const base = ['--gateway', 'wss://h/tfgw', '--ccode', '1', '--mobile', '5', '--udid', 'p'];
  const { steps } = parseArgs([...base, 'authorize', 'n1', '--wait', 'connect', '--collection', 'c1', 'fetch', '--path', 'a b.jpg',
    '--expect', 'reject:Permission denied', 'stream', '--file-id', 'v', '--range', '10-19', 'close']);
  assert.deepEqual(steps.map((s) => [s.verb, s.args, s.expect]), [['authorize', ['n1'], 'accept'], ['connect', [], 'accept'],
    ['fetch', [], 'reject:Permission denied'], ['stream', [], 'accept'], ['close', [], 'accept']]);
  assert.deepEqual([steps[2].opts.path, steps[3].opts.start, steps[3].opts.end, steps[0].opts.wait], ['a b.jpg', 10, 19, true]);
  const play = parseArgs([...base, 'play', '--path', 'v.mp4', '--range-size', '65536', '--order', 'random', 'thumbnails', '--out', 'd']).steps;
  assert.deepEqual([play[0].opts.rangeSize, play[0].opts.order, play[1].opts.out], [65536, 'random', 'd']);
  for (const bad of [['fetch'], ['stream', '--path', 'x', '--range', '9-1'], ['connect'], ['frobnicate'], ['fetch', '--path', 'x', '--bogus'],
    ['fetch', '--path', 'x', '--expect', 'maybe'], [], ['play'], ['play', '--path', 'x', '--range-size', '0'],
    ['play', '--path', 'x', '--range-size', '1.5'], ['play', '--path', 'x', '--order', 'backwards']]) {
    assert.throws(() => parseArgs([...base, ...bad]), Error, bad.join(' '));
  }
  assert.throws(() => parseArgs(['hosts']), /--gateway is required/);
  const cases = [
    ['accept', { response: 'accept' }, true], ['accept', { response: 'reject', reason: 'x' }, false],
    ['reject', { response: 'reject', reason: 'x' }, true], ['reject:Not a host', { response: 'reject', reason: 'Not a host' }, true],
    ['reject:Not a host', { response: 'reject', reason: 'Permission denied' }, false], ['nochange', { response: 'nochange' }, true],
    ['noanswer', { response: 'noanswer' }, true], ['accept', {}, true],
  ];
  for (const [e, r, want] of cases) assert.equal(expected(e, r), want, `${e} vs ${JSON.stringify(r)}`);
});
