'use strict';
// A phone that may only use relayed candidates fetches through a local TURN server (coturn) that the
// gateway names in its "turndetails": the node must build its ICE servers from those details. The
// phone runs on Chromium, which keeps to a relay-only policy strictly (node-datachannel still
// checks direct paths from its host socket and may pick one).
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Gateway, NodeProcess, Lines, makeAppDir, scenarioFor, waitFor, tmpDir, ACCOUNT } = require('./harness');
const { CHROMIUM, BrowserPeer } = require('./chromium');
const { Phone } = require('../../tools/phone/lib/phone');

const TURNSERVER = '/usr/bin/turnserver';
const UDID = 'node-7';
const SIZE = 3 * 1024 * 1024 + 5;
const USER = 'relay-user';
const PASSWORD = 'relay-secret-77';

// The node's ICE agent gathers on non-loopback interfaces only and cannot reach a relay on
// 127.0.0.1, so the relay listens on the first other IPv4 address.
const HOST = Object.values(os.networkInterfaces()).flat().find((i) => i.family === 'IPv4' && !i.internal)?.address;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, HOST, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// coturn with one long-term user; its verbose log (on stdout, read as it comes) shows allocations.
async function startTurn(t) {
  const dir = tmpDir('qm-e2e-turn-');
  const port = await freePort();
  const relayBase = 42000 + (process.pid % 200) * 100;
  const child = spawn(TURNSERVER, ['-n', '-v', `--listening-ip=${HOST}`, `--relay-ip=${HOST}`, `--listening-port=${port}`,
    '--lt-cred-mech', `--user=${USER}:${PASSWORD}`, '--realm=quillmere.test', '--no-tls', '--no-dtls', '--no-cli',
    `--min-port=${relayBase}`, `--max-port=${relayBase + 99}`, '--log-file=stdout', '--simple-log',
    `--db=${dir}/turn.db`, `--pidfile=${dir}/turn.pid`], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const out = new Lines(child.stdout);
  child.stderr.resume();
  await out.wait(/UDP listener opened on/, { timeout: 20000 });
  return { port, out };
}

const skip = (!fs.existsSync(TURNSERVER) && 'coturn is not installed (scripts/setup installs it)')
  || (!CHROMIUM && 'Chromium is not installed (scripts/setup installs it)')
  || (!HOST && 'no non-loopback IPv4 address to run a relay on');

test('a relay-only phone fetches through the TURN server of the gateway\'s details', { skip }, async (t) => {
  const turn = await startTurn(t);
  const app = makeAppDir({
    hostClients: [{ udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] }],
    collectionFiles: { 'clip.mp4': crypto.randomBytes(SIZE) },
  });
  const scenario = scenarioFor(app, { nodes: [{ udid: UDID }] });
  scenario.turn = { ip: HOST, udpport: String(turn.port), tcpport: String(turn.port), username: USER, password: PASSWORD };
  const gw = await Gateway.start({ scenario });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  const browser = await BrowserPeer.launch();
  t.after(() => browser.close());
  await node.wait(/You are Online!!/);
  await waitFor(() => app.readMetadata()['col-1'].md5, 'the collection scanned');

  const phone = new Phone({ gateway: gw.url, ca: gw.ca, ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1',
    useTurn: true, relayOnly: true, peerConnection: browser.peerConnectionClass() });
  t.after(() => phone.close());
  await phone.signIn();
  await phone.connect({ collectionId: 'col-1' });
  const got = await phone.fetch({ path: 'clip.mp4' });
  assert.strictEqual(got.response, 'accept', JSON.stringify(got));
  assert.strictEqual(got.slices, 13);
  assert.strictEqual(got.sha256, crypto.createHash('sha256').update(fs.readFileSync(path.join(app.collection, 'clip.mp4'))).digest('hex'));
  assert.strictEqual((await browser.selectedPair()).local, 'relay');
  await phone.close();

  // The node allocated on the server with the details' credentials and offered its relayed address.
  assert.match(fs.readFileSync(app.logFile, 'utf8'), new RegExp(`Sending local candidate: .* ${HOST.replace(/\./g, '\\.')} \\d+ typ relay `));
  assert.deepStrictEqual(browser.faults, []);
  assert.strictEqual((await node.stop()).code, 0);
  assert.deepStrictEqual(node.err.lines.filter((l) => /AddressSanitizer|LeakSanitizer|runtime error/.test(l)), []);
});
