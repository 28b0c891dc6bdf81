'use strict';
// PNG header check: signature, then an IHDR chunk giving the image size.
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Returns { width, height } or throws when buf is not a PNG.
function pngSize(buf) {
  if (buf.length < 24 || !buf.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG (bad signature)');
  if (buf.readUInt32BE(8) !== 13 || buf.subarray(12, 16).toString('latin1') !== 'IHDR') throw new Error('not a PNG (no IHDR first)');
  const width = buf.readUInt32BE(16);
  const height = buf.readUInt32BE(20);
  if (!width || !height) throw new Error('PNG with a zero dimension');
  return { width, height };
}

// A PNG header of the given size (enough for pngSize; used by tests).
function fakePngHeader(width, height) {
  const b = Buffer.alloc(33);
  SIGNATURE.copy(b, 0);
  b.writeUInt32BE(13, 8);
  b.write('IHDR', 12, 'latin1');
  b.writeUInt32BE(width, 16);
  b.writeUInt32BE(height, 20);
  b[24] = 8; b[25] = 6;
  return b;
}

module.exports = { pngSize, fakePngHeader, SIGNATURE };
