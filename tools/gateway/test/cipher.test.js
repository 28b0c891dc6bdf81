'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const cipher = require('../lib/cipher');

const VECTORS = path.join(__dirname, '..', '..', '..', 'tests', 'data', 'cipher_vectors.json');

test('session keys and cipher texts match the node\'s vectors', { skip: !fs.existsSync(VECTORS) && 'tests/data/cipher_vectors.json not present' }, () => {
  const v = JSON.parse(fs.readFileSync(VECTORS, 'utf8'));
  assert.ok(v.session_keys.length > 0 && v.ciphers.length > 0);
  for (const { sessionid, key } of v.session_keys) assert.equal(cipher.sessionKey(sessionid), key, `session id ${JSON.stringify(sessionid)}`);
  for (const { key, plain, cipher_b64: c } of v.ciphers) {
    assert.equal(cipher.base64Encode(cipher.encrypt(plain, key)), c, `plain ${JSON.stringify(plain)}`);
    assert.equal(cipher.decrypt(cipher.base64Decode(c), key).toString('utf8'), plain);
  }
});

test('the key and IV are the first 32 and 16 characters of the key text, as bytes', () => {
  const key = cipher.sessionKey('0123456789abcdef');
  assert.match(key, /^[0-9a-f]{64}$/);
  const hex = (s) => Buffer.from(s, 'latin1').toString('hex');
  const viaOpenssl = execFileSync('openssl', ['enc', '-aes-256-cbc', '-K', hex(key.slice(0, 32)), '-iv', hex(key.slice(0, 16)), '-base64', '-A'],
    { input: '<serverka></serverka>\r\n\r\n' }).toString().trim();
  assert.equal(cipher.base64Encode(cipher.encrypt('<serverka></serverka>\r\n\r\n', key)), viaOpenssl);
});

test('round trip for lengths around the block size; a wrong key fails', () => {
  const key = cipher.sessionKey('s1');
  const other = cipher.sessionKey('s2');
  for (const n of [0, 1, 15, 16, 17, 1000]) {
    const plain = Buffer.alloc(n, 0x41 + (n % 26));
    const c = cipher.encrypt(plain, key);
    assert.equal(c.length, (Math.floor(n / 16) + 1) * 16);
    assert.deepEqual(cipher.decrypt(c, key), plain);
  }
  // Bad padding under another key (1 in 256 chance of valid padding is excluded by the fixed input).
  assert.equal(cipher.decrypt(cipher.encrypt('hello world', key), other), null);
  assert.equal(cipher.decrypt(Buffer.alloc(15), key), null);
});

test('session key derivation is stable and depends on the session id', () => {
  assert.equal(cipher.sessionKey('abc'), cipher.sessionKey('abc'));
  assert.notEqual(cipher.sessionKey('abc'), cipher.sessionKey('abd'));
  assert.equal(cipher.sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.match(cipher.generateKeyMaterial(''), /^[0-9a-f]{64}$/);
});

test('Base64 decoding stops where the node\'s decoder stops', () => {
  const cases = [
    ['aGVsbG8=', 'hello'],
    ['aGVsbG8', 'hello'],
    ['aGVs\nbG8=', 'hel'],
    ['aGVsbG8=aGVs', 'hello'],
    ['aGVsb!G8', 'hel'],
    ['', ''],
    ['a', ''],
  ];
  for (const [input, want] of cases) assert.equal(cipher.base64Decode(input).toString('latin1'), want, JSON.stringify(input));
});
