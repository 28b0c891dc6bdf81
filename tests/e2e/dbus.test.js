'use strict';
// The headless node's D-Bus interface on a session bus of the test's own, and the command line
// over it (quillmere-node status | dnd on|off | stop | log), against the stand-in gateway; the
// node started by D-Bus activation; and the command line with no node, or no bus, to reach.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Gateway, Lines, NodeProcess, makeAppDir, scenarioFor, nodeBin, tmpDir, waitFor } = require('./harness');

const NAME = 'com.bramblecove.QuillmereNode';
const PATH = '/com/bramblecove/QuillmereNode';
const IFACE = 'com.bramblecove.QuillmereNode1';
const UDID = 'node-7';
const fx = {};

// Runs a command to its end: its exit code and output.
function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}
const withBus = (env = {}) => ({ ...process.env, DBUS_SESSION_BUS_ADDRESS: fx.address, ...env });
const cli = (...args) => run(nodeBin(), args, withBus());
const gdbus = (command, ...args) => run('gdbus', [command, '--session', ...args], withBus());
const call = (method, ...args) => gdbus('call', '--dest', NAME, '--object-path', PATH, '--method', `${IFACE}.${method}`, ...args);
const property = async (name) => (await gdbus('call', '--dest', NAME, '--object-path', PATH, '--method',
  'org.freedesktop.DBus.Properties.Get', IFACE, name)).stdout.trim();

const busCall = (method, ...args) => gdbus('call', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', `org.freedesktop.DBus.${method}`, ...args);
const nameOwned = async () => (await busCall('NameHasOwner', NAME)).stdout.trim() === '(true,)';

// A session bus as the user's is, but with a service folder of the test's own, from which it
// activates the node once a test puts the node's service file there. A node it starts writes to
// the bus's standard error (fx.activated).
before(async () => {
  fx.dir = tmpDir('qm-e2e-bus-');
  fx.services = path.join(fx.dir, 'services');
  fs.mkdirSync(fx.services);
  const config = path.join(fx.dir, 'session.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${fx.dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${fx.services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">60000</limit>
</busconfig>
`);
  fx.bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'pipe'] });
  fx.activated = new Lines(fx.bus.stderr);
  fx.address = (await new Lines(fx.bus.stdout).wait(/^unix:/)).line.trim();
});

after(() => {
  fx.bus.kill();
  fs.rmSync(fx.dir, { recursive: true, force: true });
});

// A node the gateway knows as registered, online on the test's bus.
async function onlineNode(t) {
  const app = makeAppDir({ hostClients: [
    { udid: 'desktop-1', type: 'react-electron' },
    { udid: UDID, type: 'homeserver', hs_name: 'Den', collection_ids: [] },
  ] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }] }) });
  t.after(() => gw.stop());
  // Started by hand, though the test may run under a unit of systemd's.
  const node = NodeProcess.start(app, gw, { env: { DBUS_SESSION_BUS_ADDRESS: fx.address, INVOCATION_ID: undefined } });
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  return { app, gw, node };
}

test('status, dnd on, log and stop against a running headless node; a second node ends', async (t) => {
  const { app, gw, node } = await onlineNode(t);

  const introspection = await gdbus('introspect', '--dest', NAME, '--object-path', PATH);
  assert.strictEqual(introspection.code, 0, introspection.stderr);
  for (const member of [`interface ${IFACE}`, 'SetDnd(in  b on);', 'Progress(out as lines);', 'ProgressEntries(out a(ssu) entries);', 'readonly s State',
    'readonly s ManagedBy', 'StatusEvent(u type,']) assert.ok(introspection.stdout.includes(member), `${member} in:\n${introspection.stdout}`);

  const status = await cli('status');
  assert.strictEqual(status.code, 0, status.stderr);
  assert.match(status.stdout, /^State: online\nRegistration: registered\nDo not disturb: off\nUser: Asha\nVersion: \d+\.\d+\.\d+\n$/);
  assert.strictEqual(await property('ManagedBy'), "(<''>,)");

  // dnd on returns once the gateway has confirmed; the property follows, announced.
  const monitor = spawn('gdbus', ['monitor', '--session', '--dest', NAME], { env: withBus(), stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => monitor.kill());
  const signals = new Lines(monitor.stdout);
  await signals.wait(/owned by/);
  const dnd = await cli('dnd', 'on');
  assert.deepStrictEqual([dnd.code, dnd.stdout, dnd.stderr], [0, 'Do not disturb: on\n', '']);
  const request = await gw.waitFrame('dndhomeserver');
  assert.deepStrictEqual([request.frame.fields.hsudid, request.frame.fields.action], [UDID, 'on']);
  await signals.wait(/PropertiesChanged \('com\.bramblecove\.QuillmereNode1', \{'Dnd': <true>\}/);
  await signals.wait(/StatusEvent \(uint32 1, uint32 22, 'dnd', 'dnd-on', '', @a\{ss\} \{\}\)/);
  assert.strictEqual(await property('Dnd'), '(<true>,)');
  assert.match((await cli('status')).stdout, /Do not disturb: on/);
  await waitFor(() => app.readHost().clients.find((c) => c.udid === UDID).dnd === 'on', 'dnd on in host.json');

  const log = await cli('log');
  assert.strictEqual(log.code, 0, log.stderr);
  assert.match(log.stdout, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: Connected to Gateway: 127\.0\.0\.1:7444$/m);
  assert.match(log.stdout, /: Received TurnDetails: 127\.0\.0\.1:3478$/m);
  // The same lines as a front end files them: a user ("" for the node's own) and the event's kind.
  const entries = (await call('ProgressEntries')).stdout;
  assert.match(entries, /\('', '\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: Connected to Gateway: 127\.0\.0\.1:7444', (uint32 )?1\)/);

  // Offline (dropped, and refused until its first reconnect attempt has failed; the next one is
  // a cycle of about 20 s away), Start does not wait: a fresh service, the old one gone, signs in
  // at once. Online, Start is refused.
  const offline = async (what) => {
    const mark = node.err.lines.length;
    await gw.control({ cmd: 'refuse', mode: 'reset' });
    await gw.control({ cmd: 'drop', target: { kind: 'node' }, mode: 'terminate' });
    await waitFor(async () => (await property('State')) === "(<'offline'>,)", what);
    await node.wait(/OnNetworkError: entry, .*mOnline: 0/, { from: mark });
  };
  await offline('the node offline');
  await gw.control({ cmd: 'refuse', mode: 'off' });
  const from = node.err.lines.length;
  assert.strictEqual((await call('Start')).code, 0);
  await node.wait(/You are Online!!/, { from, timeout: 10000 });
  assert.strictEqual(node.err.count(/Quillmere Node \S+ starting/, from), 1, 'one fresh service');
  assert.strictEqual((await gw.control({ cmd: 'status' })).connections.filter((c) => c.kind === 'node').length, 1);
  assert.match((await call('Start')).stderr, /AlreadyRunning/);

  // Offline once more, and signed out meanwhile: the fresh service cannot start, and the old one
  // leaves the registry reading stopped.
  await offline('the node offline again');
  const record = path.join(app.dir, 'recent_login.json');
  const kept = fs.readFileSync(record);
  fs.rmSync(record);
  assert.match((await call('Start')).stderr, /Error\.Failed: not signed in/);
  assert.strictEqual(await property('State'), "(<'stopped'>,)");
  assert.strictEqual(app.readHost().udp_port_svc, '0');
  fs.writeFileSync(record, kept);

  // The name is this node's: another one in the session says so and ends before it signs in.
  const second = NodeProcess.start(makeAppDir(), gw, { env: { DBUS_SESSION_BUS_ADDRESS: fx.address } });
  t.after(() => second.stop('SIGKILL'));
  assert.strictEqual((await second.exited).code, 10);
  assert.match(second.err.lines.join('\n'), /Another Quillmere Node runs in this session/);
  assert.strictEqual(second.err.count(/Connected to Gateway/), 0);

  const stop = await cli('stop');
  assert.deepStrictEqual([stop.code, stop.stderr], [0, '']);
  assert.match(stop.stdout, /stopped/);
  assert.strictEqual((await node.exited).code, 0);
  assert.strictEqual(app.readHost().udp_port_svc, '0');

  const none = await cli('status');
  assert.strictEqual(none.code, 69);
  assert.match(none.stderr, /no Quillmere Node runs in this session/);
});

test('Stop and Start keep the daemon; dnd needs an online node; Quit ends it', async (t) => {
  // The gateway keeps this node pending: it is never online. It runs as a systemd unit's does.
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw, { env: { DBUS_SESSION_BUS_ADDRESS: fx.address,
    INVOCATION_ID: '6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c', SYSTEMD_EXEC_PID: undefined } });
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/Please authorize from registered mobile/);
  assert.strictEqual(await property('State'), "(<'connecting'>,)");
  assert.strictEqual(await property('RegistrationStatus'), "(<'pending'>,)");
  assert.strictEqual(await property('ManagedBy'), "(<'systemd'>,)");
  assert.match((await cli('status')).stdout, /^State: connecting\n[^]*\nManaged by: systemd\n$/);

  const early = await cli('dnd', 'on');
  assert.strictEqual(early.code, 75);
  assert.match(early.stderr, /not online/);

  assert.strictEqual((await call('Stop')).code, 0);
  assert.strictEqual(await property('State'), "(<'stopped'>,)");
  assert.strictEqual(app.readHost().udp_port_svc, '0');
  assert.strictEqual(node.child.exitCode, null, 'the daemon runs on');
  const stopped = await cli('dnd', 'off');
  assert.strictEqual(stopped.code, 75);
  assert.match(stopped.stderr, /stopped/);
  assert.match((await call('Stop')).stderr, /NotRunning/);

  const from = node.err.lines.length;
  assert.strictEqual((await call('Start')).code, 0);
  await node.wait(/Please authorize from registered mobile/, { from });
  assert.match((await call('Start')).stderr, /AlreadyRunning/);

  assert.strictEqual((await call('Quit')).code, 0);
  assert.strictEqual((await node.exited).code, 0);
});

test('a call to the name starts the node by D-Bus activation; the commands never do', async (t) => {
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  // The service file the build installs, its command pointed at this build, the test's gateway
  // and folders, and (through env) the environment the harness gives a node.
  const installed = fs.readFileSync(process.env.QM_DBUS_SERVICE_FILE, 'utf8');
  assert.match(installed, /^\[D-BUS Service\]\nName=com\.bramblecove\.QuillmereNode\nExec=\/\S+\/quillmere-node --headless\nSystemdService=quillmere-node\.service\n/m);
  const env = [`SSL_CERT_FILE=${gw.ca}`, `QUILLMERE_NETWORK_STATUS_FILE=${app.netFile}`, 'ASAN_OPTIONS=detect_leaks=1',
    `LSAN_OPTIONS=suppressions=${path.join(__dirname, 'lsan.supp')}:print_suppressions=0`];
  const exec = ['/usr/bin/env', ...env, nodeBin(), '--headless', '--gateway-url', gw.url, '--app-dir', app.dir, '--log-file', app.logFile];
  const file = path.join(fx.services, `${NAME}.service`);
  fs.writeFileSync(file, installed.replace(/^Exec=.*$/m, `Exec=${exec.join(' ')}`));
  t.after(() => fs.rmSync(file));
  // A node that a failed run left behind ends; it is no child of the test's.
  t.after(async () => (await nameOwned()) && call('Quit'));
  assert.strictEqual((await busCall('ReloadConfig')).code, 0);
  assert.match((await busCall('ListActivatableNames')).stdout, new RegExp(`'${NAME.replace(/\./g, '\\.')}'`));

  // Had one of them started the node, it would have waited for it and succeeded.
  for (const args of [['status'], ['dnd', 'on'], ['stop'], ['log']]) {
    const r = await cli(...args);
    assert.deepStrictEqual([r.code, r.stdout], [69, ''], `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, /no Quillmere Node runs in this session/);
  }
  assert.strictEqual(await nameOwned(), false);

  const from = fx.activated.lines.length;
  assert.strictEqual(await property('State'), "(<'connecting'>,)");
  await fx.activated.wait(/Please authorize from registered mobile/, { from });
  const pid = Number(/\(uint32 (\d+),\)/.exec((await busCall('GetConnectionUnixProcessID', NAME)).stdout)[1]);
  assert.match((await cli('status')).stdout, /^State: connecting\n/);
  const stop = await cli('stop');
  assert.deepStrictEqual([stop.code, stop.stderr], [0, '']);
  await fx.activated.wait(/\sStopped$/, { from });
  await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the activated node gone');
  assert.strictEqual(await nameOwned(), false);
  assert.strictEqual(app.readHost().udp_port_svc, '0');
  const own = fx.activated.lines.slice(from).join('\n');
  assert.doesNotMatch(own, /Sanitizer|runtime error/, own);
});

test('without a node or a bus the commands say so; bad words are refused', async () => {
  for (const [env, code, message] of [
    [withBus(), 69, /no Quillmere Node runs in this session/],
    [{ ...process.env, DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: '' }, 69, /no session bus/],
  ]) {
    for (const args of [['status'], ['dnd', 'on'], ['stop'], ['log']]) {
      const r = await run(nodeBin(), args, env);
      assert.deepStrictEqual([r.code, r.stdout], [code, ''], `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, message);
    }
  }
  for (const args of [['dnd'], ['dnd', 'maybe'], ['status', 'now'], ['log', '-f']]) {
    const r = await cli(...args);
    assert.strictEqual(r.code, 64, args.join(' '));
    assert.match(r.stderr, /usage: quillmere-node status \| dnd on\|off \| stop \| log/);
  }
});

test('a headless node without a session bus says so once and runs as before', async (t) => {
  const app = makeAppDir();
  const gw = await Gateway.start({ scenario: scenarioFor(app) });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw);
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/Please authorize from registered mobile/);
  assert.strictEqual(node.err.count(/No D-Bus interface: no session bus/), 1);
  node.command('stop');
  assert.strictEqual((await node.exited).code, 0);
});
