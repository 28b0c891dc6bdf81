'use strict';
// How the phone cuts a media file into range requests when it plays it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { rangePlan, playFile, DEFAULT_RANGE_SIZE } = require('../lib/sessions');

const MiB = 1 << 20;

test('range plan: whole ranges from byte 0, the last one ending at the last byte; random order plays each range once', () => {
  // [file size, range size, ranges, last range]
  const cases = [
    [1, MiB, 1, [0, 0]],
    [MiB - 1, MiB, 1, [0, MiB - 2]],
    [MiB, MiB, 1, [0, MiB - 1]],
    [MiB + 1, MiB, 2, [MiB, MiB]],
    [64 * MiB, MiB, 64, [63 * MiB, 64 * MiB - 1]],
    [1000, 300, 4, [900, 999]],
  ];
  for (const [size, rangeSize, count, [lastStart, lastEnd]] of cases) {
    const what = `size ${size}, ranges of ${rangeSize}`;
    const plan = rangePlan(size, rangeSize);
    assert.equal(plan.length, count, what);
    assert.deepEqual(plan.at(-1), { start: lastStart, end: lastEnd }, what);
    // Contiguous from byte 0, every range but the last a whole range.
    plan.forEach((r, i) => {
      assert.equal(r.start, i * rangeSize, what);
      assert.equal(r.end - r.start + 1, i < count - 1 ? rangeSize : size - (count - 1) * rangeSize, what);
    });
    const shuffled = rangePlan(size, rangeSize, 'random');
    assert.deepEqual([...shuffled].sort((a, b) => a.start - b.start), plan, what);
  }
  assert.equal(DEFAULT_RANGE_SIZE, MiB);
  assert.deepEqual(rangePlan(MiB + 1), [{ start: 0, end: MiB - 1 }, { start: MiB, end: MiB }]);
  // A shuffle that moves nothing would not test a node's handling of ranges out of order.
  assert.notDeepEqual(rangePlan(64 * MiB, MiB, 'random'), rangePlan(64 * MiB, MiB));
  for (const bad of [[10, 0], [10, -1], [10, 1.5], [-1, MiB]]) assert.throws(() => rangePlan(...bad), /bad/, bad.join(' '));
  assert.throws(() => rangePlan(10, MiB, 'backwards'), /bad order/);
});

test('an empty file has nothing to play: no ranges, and play says so before it asks the node for anything', async () => {
  assert.deepEqual(rangePlan(0, MiB), []);
  // No link: a request would fail on it, so the message shows that none was tried.
  await assert.rejects(playFile(null, { fileId: 'f1', name: 'empty.mp4', size: 0 }), /nothing to play: empty\.mp4 is empty \(0 bytes\)/);
});
