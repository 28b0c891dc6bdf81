'use strict';
// The node of the package (QM_PACKAGE_DEB), unpacked into a scratch root, run under the
// restrictions of its own systemd user unit (tests/package/sandbox applies them) against the
// stand-in gateway: the unit's hardening must leave it able to work, and its status lines reach
// the journal with their priority when stderr is the journal.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Gateway, Lines, NodeProcess, makeAppDir, scenarioFor, signedInPhone, releasePhones, waitFor, IDENTITY, ACCOUNT, ROOT } =
  require('../e2e/harness');
const { findByPath } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'sessions'));
const { startDesktop } = require('../e2e/desktop');

const DEB = process.env.QM_PACKAGE_DEB;
const skip = !DEB && 'QM_PACKAGE_DEB is unset (scripts/test builds the package with scripts/package and sets it)';
const SANDBOX = path.join(__dirname, 'sandbox');
const UDID = 'node-7';
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Everything of these tests lies in one folder that stands for the user's home: not below /tmp,
// which the unit makes private, and writable as the unit's ReadWritePaths=%h allows.
const fx = {};

// The build's scratch folder, unless it lies below /tmp (a clone there): then the user's home.
function homeBase() {
  const scratch = process.env.QM_SCRATCH_DIR || path.join(ROOT, 'build-package');
  fs.mkdirSync(scratch, { recursive: true });
  const base = [scratch, os.homedir()].find((dir) => !/^\/(var\/)?tmp(\/|$)/.test(fs.realpathSync(dir)));
  if (!base) throw new Error(`no folder outside /tmp for the tests' home: ${scratch} and ${os.homedir()} are below it`);
  return base;
}

before(() => {
  if (skip) return;
  fx.home = fs.mkdtempSync(path.join(homeBase(), 'qm-sandbox-'));
  process.env.TMPDIR = fx.home;  // the harness's folders (gateway, application folder) go there too
  fx.root = path.join(fx.home, 'root');
  execFileSync('dpkg-deb', ['-x', DEB, fx.root]);
  fx.bin = path.join(fx.root, 'usr/bin/quillmere-node');
  fx.unit = path.join(fx.root, 'usr/lib/systemd/user/quillmere-node.service');
});

after(() => {
  releasePhones();
  if (fx.home) fs.rmSync(fx.home, { recursive: true, force: true });
});

// The sandbox's own line names the way it took: "unshare" or "systemd-run --user".
async function sandboxWay(node) {
  return /^sandbox: (.*)$/.exec((await node.wait(/^sandbox: (unshare|systemd-run)/)).line)[1];
}

test('under the unit\'s restrictions the node comes online, serves a fetch, takes an upload, builds thumbnails and signs off', { skip }, async (t) => {
  const picture = path.join(fx.home, 'picture.png');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=640x480', '-frames:v', '1', picture]);
  const app = makeAppDir({
    hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }],
    collectionFiles: { 'a.txt': 'alpha', 'picture.png': fs.readFileSync(picture) },
  });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }] }) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw, { bin: fx.bin, wrapper: [SANDBOX, fx.unit, '--'], env: { HOME: fx.home } });
  t.after(() => node.stop('SIGKILL'));
  const way = await sandboxWay(node);
  await node.wait(/You are Online!!/);

  if (way === 'unshare') {
    // The restrictions are in force on the node itself.
    const status = fs.readFileSync(`/proc/${node.pid}/status`, 'utf8');
    assert.match(status, /^NoNewPrivs:\s+1$/m);
    assert.match(status, /^CapEff:\s+0+$/m);
    const mounts = fs.readFileSync(`/proc/${node.pid}/mountinfo`, 'utf8').trim().split('\n').map((l) => l.split(' '));
    const top = (mp) => mounts.filter((m) => m[4] === mp).pop();
    assert.match(top('/')[5], /^ro\b/, 'the root file system is read-only');
    assert.match(top(fx.home)[5], /^rw\b/, 'the home folder is writable');
    assert.strictEqual(mounts.find((m) => m[4] === '/tmp' && m.includes('tmpfs')) !== undefined, true, 'a private /tmp');
  }

  await waitFor(() => (app.readMetadata()['col-1'] || {}).md5, 'the collection scanned');
  const phone = await signedInPhone(t, gw, { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' });
  const conn = await phone.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY });
  assert.strictEqual(conn.response, 'accept', conn.reason);

  // The phone checks the size and the digest against the source.
  const fetched = await phone.fetch({ fileId: findByPath(app.readMetadata()['col-1'], 'a.txt').fileId, source: path.join(app.collection, 'a.txt') });
  assert.deepStrictEqual([fetched.response, fetched.bytes], ['accept', 5]);

  // An upload lands in the collection: the unit leaves it writable.
  const src = path.join(fx.home, 'upload.bin');
  fs.writeFileSync(src, crypto.randomBytes(300000));
  const up = await phone.upload({ file: src, name: 'holiday.jpg' });
  assert.strictEqual(up.response, 'accept', up.reason);
  const landed = path.join(app.collection, 'holiday.jpg');
  await waitFor(() => fs.existsSync(landed), 'holiday.jpg in the collection');
  assert.strictEqual(sha256(landed), sha256(src));

  // Thumbnails go through libvips: it must manage without memory that is writable and executable.
  assert.strictEqual((await phone.sync({ md5: '' })).response, 'accept');
  const thumbs = await phone.thumbnails({});
  assert.strictEqual(thumbs.response, 'accept', thumbs.reason);
  assert.deepStrictEqual(thumbs.entries.map((e) => e.name), [`${findByPath(app.readMetadata()['col-1'], 'picture.png').fileId}_thumb.png`]);
  await phone.close();

  assert.deepStrictEqual(await node.stop('SIGTERM'), { code: 0, signal: null });
  assert.strictEqual(app.readHost().udp_port_svc, '0', 'signed off: the service port reads 0');
});

test('a tray on the session bus attaches to the daemon of the unit: online, do-not-disturb and stop and start through its menu, the daemon\'s events as its notifications; its Quit leaves the daemon running', { skip }, async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.stop());
  const app = makeAppDir({ hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }] }) });
  t.after(() => gw.stop());
  const daemon = NodeProcess.start(app, gw, { bin: fx.bin, wrapper: [SANDBOX, fx.unit, '--'], env: { HOME: fx.home, DBUS_SESSION_BUS_ADDRESS: desktop.address } });
  t.after(() => daemon.stop('SIGKILL'));
  await daemon.wait(/You are Online!!/);

  const tray = NodeProcess.start(app, gw, { bin: fx.bin, headless: false, env: desktop.env });
  t.after(() => tray.stop('SIGKILL'));
  const ONLINE = ['Open Quillmere', ACCOUNT.display_name, 'Stop', 'DND', 'ShowLog', 'About', 'Quit'];
  const menuIs = (expected, what) => waitFor(() => JSON.stringify(desktop.visible(tray.pid)) === JSON.stringify(expected), `${what}: ${expected}`, 60000);
  await menuIs(ONLINE, 'the running daemon shown online');
  assert.deepStrictEqual(desktop.notes(), [], 'attaching posts nothing');

  desktop.click(tray.pid, 'DND');
  await daemon.wait(/Do not disturb: on/);
  await waitFor(() => desktop.menu(tray.pid).find((i) => i.label === 'DND').toggle === 1, 'DND checked once the daemon confirms');
  desktop.click(tray.pid, 'Stop');
  await menuIs(['Open Quillmere', ACCOUNT.display_name, 'Start', 'About', 'Quit'], 'stopped');
  desktop.click(tray.pid, 'Start');
  await menuIs(ONLINE, 'online again');
  await waitFor(() => desktop.notes().length >= 2, 'the notifications');
  assert.deepStrictEqual(desktop.notes().map((n) => n.body), ['You have signed out successfully!!', 'You are Online!!']);

  desktop.click(tray.pid, 'Quit');
  assert.deepStrictEqual(await tray.exited, { code: 0, signal: null });
  await waitFor(() => fs.readFileSync(app.logFile, 'utf8').includes('Quit: the node runs on (systemd); the tray closes'), 'the tray\'s reason');
  assert.strictEqual(daemon.child.exitCode, null, 'the daemon runs on');
  const state = execFileSync('gdbus', ['call', '--session', '--dest', 'com.bramblecove.QuillmereNode', '--object-path', '/com/bramblecove/QuillmereNode',
    '--method', 'org.freedesktop.DBus.Properties.Get', 'com.bramblecove.QuillmereNode1', 'State'], { env: desktop.env, encoding: 'utf8' });
  assert.match(state, /'online'/);
  assert.deepStrictEqual(await daemon.stop('SIGTERM'), { code: 0, signal: null });
});

// A stand-in for journald's /dev/log: prints each datagram it receives as a line.
const RECEIVER = `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("ready", flush=True)
while True:
    print(s.recv(65536).decode("utf-8", "replace").rstrip("\\n"), flush=True)
`;

test('with stderr as the journal, status lines go to the journal with their priority and not to stderr', { skip }, async (t) => {
  const socket = path.join(fx.home, 'dev-log');
  const rx = spawn('/usr/bin/python3', ['-c', RECEIVER, socket], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => rx.kill());
  const journal = new Lines(rx.stdout);
  await journal.wait(/^ready$/);

  // Not signed in: one information line, one error line, exit code 3.
  const app = makeAppDir();
  fs.rmSync(path.join(app.dir, 'recent_login.json'));
  const node = NodeProcess.start(app, { url: 'wss://localhost:7444/tfgw' },
    { bin: fx.bin, wrapper: [SANDBOX, '--journal', socket, fx.unit, '--'], trustGateway: false, env: { HOME: fx.home } });
  assert.strictEqual(await sandboxWay(node), 'unshare');
  assert.deepStrictEqual(await node.exited, { code: 3, signal: null });
  // <facility user (1) * 8 + priority>: 14 information, 11 error.
  await journal.wait(/^<14>.* quillmere-node\[\d+\]: Quillmere Node \S+ starting \(application folder /);
  await journal.wait(/^<11>.* quillmere-node\[\d+\]: Not signed in: no usable recent_login\.json in /);
  assert.deepStrictEqual(node.err.lines.filter((l) => !l.startsWith('sandbox: ')), []);
});
