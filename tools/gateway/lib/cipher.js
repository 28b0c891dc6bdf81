'use strict';
// Payload cipher shared by the gateway and the node: AES-256-CBC with PKCS#7 padding, the key and
// IV taken as text from a 64-hex-digit payload key, and the key derived from the gateway session id.
const crypto = require('node:crypto');

// Key-derivation constants shared with the node's build settings; both sides must agree on them.
const FILLER_BYTE = 0x7c;
const MIN_LENGTH = 60;
const LEADING_BLOCK = 16;
const FOLLOWING_BLOCK = 44;

const B64_ALPHABET = /^[A-Za-z0-9+/]*/;

function toBuffer(data) {
  return Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
}

function md5Hex(data) {
  return crypto.createHash('md5').update(toBuffer(data)).digest('hex');
}

function sha256Hex(data) {
  return crypto.createHash('sha256').update(toBuffer(data)).digest('hex');
}

function keyParts(keyText) {
  if (typeof keyText !== 'string' || keyText.length < 32) throw new Error('payload key must have at least 32 characters');
  // The key text itself (not its hex value) supplies the bytes: 32 characters of key, 16 of IV.
  return { key: Buffer.from(keyText.slice(0, 32), 'latin1'), iv: Buffer.from(keyText.slice(0, 16), 'latin1') };
}

function encrypt(plain, keyText) {
  const { key, iv } = keyParts(keyText);
  const c = crypto.createCipheriv('aes-256-cbc', key, iv);
  return Buffer.concat([c.update(toBuffer(plain)), c.final()]);
}

// Returns null when the cipher text does not decipher (wrong key, bad length or padding).
function decrypt(cipherBytes, keyText) {
  const { key, iv } = keyParts(keyText);
  try {
    const d = crypto.createDecipheriv('aes-256-cbc', key, iv);
    return Buffer.concat([d.update(toBuffer(cipherBytes)), d.final()]);
  } catch {
    return null;
  }
}

function base64Encode(data) {
  return toBuffer(data).toString('base64');
}

// Decodes like the node does: stops at the first "=" or at the first character outside the
// standard alphabet (so a line break ends the data); a trailing group of 2 or 3 characters gives
// 1 or 2 bytes, a single stray character gives nothing.
function base64Decode(text) {
  let s = B64_ALPHABET.exec(String(text))[0];
  if (s.length % 4 === 1) s = s.slice(0, -1);
  return Buffer.from(s, 'base64');
}

function generateKeyMaterial(text) {
  const k = sha256Hex(md5Hex(text));
  const c = encrypt(text, k);
  const spread = Buffer.alloc(c.length * 2);
  for (let i = 0; i < c.length; i++) {
    spread[2 * i] = c[i];
    spread[2 * i + 1] = FILLER_BYTE;
  }
  return sha256Hex(md5Hex(spread));
}

// The payload key of a gateway session, derived from its session id.
function sessionKey(sessionId) {
  const m = generateKeyMaterial(sessionId);
  let b = base64Encode(m);
  if (b.length > MIN_LENGTH) {
    const prefix = b.slice(0, LEADING_BLOCK + FOLLOWING_BLOCK);
    b = prefix.slice(LEADING_BLOCK) + prefix.slice(0, LEADING_BLOCK);
  }
  return sha256Hex(md5Hex(b));
}

module.exports = {
  FILLER_BYTE, MIN_LENGTH, LEADING_BLOCK, FOLLOWING_BLOCK,
  md5Hex, sha256Hex, encrypt, decrypt, base64Encode, base64Decode, generateKeyMaterial, sessionKey,
};
