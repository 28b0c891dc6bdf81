'use strict';
// The tray front end, the real binary under Xvfb on a session bus of its own: python-dbusmock
// stands in for the notification daemon and the StatusNotifierWatcher; the test reads the menu the
// node exports (com.canonical.dbusmenu) and clicks it as a user would, against the stand-in gateway.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, waitFor, tmpDir, ACCOUNT } = require('./harness');

const UDID = 'node-7';
const PYTHON = '/usr/bin/python3'; // Debian's, which has python3-dbusmock
const BUS_TOOL = path.join(__dirname, 'tray_bus.py');
const fx = { children: [] };

function firstLine(child) {
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${child.spawnfile} exited (${code}) before it was ready`)));
  });
}

function started(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
  fx.children.push(child);
  return child;
}

const bus = (...args) => execFileSync(PYTHON, [BUS_TOOL, ...args], { env: fx.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
const menu = () => JSON.parse(bus('menu', String(fx.node.pid)));
const visible = () => menu().filter((i) => i.visible && i.type !== 'separator').map((i) => i.label);
const notes = () => JSON.parse(bus('notes'));
const click = (label) => bus('click', String(fx.node.pid), label);
const autostart = () => path.join(fx.env.XDG_CONFIG_HOME, 'autostart', 'com.bramblecove.QuillmereNode.desktop');

async function menuIs(expected, what) {
  await waitFor(() => { try { return JSON.stringify(visible()) === JSON.stringify(expected); } catch { return false; } },
    `${what}: ${expected.join(', ')}`, 60000);
}

before(async () => {
  const dbus = started('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  const address = await firstLine(dbus);
  const xvfb = started('Xvfb', ['-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp']);
  const display = await firstLine(xvfb);
  const config = tmpDir('qm-e2e-tray-config-');
  fx.env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: `:${display}`, XDG_CONFIG_HOME: config,
    XDG_DATA_DIRS: '/usr/share', GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };
  delete fx.env.WAYLAND_DISPLAY;
  started(PYTHON, ['-m', 'dbusmock', '--template', 'notification_daemon'], { env: fx.env });
  started(PYTHON, ['-m', 'dbusmock', 'org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher'],
    { env: fx.env });
  await waitFor(() => { try { return bus('watcher') === 'ok' && Array.isArray(notes()); } catch { return false; } }, 'the bus mocks');

  const app = makeAppDir({ hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }] });
  const scenario = scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }],
    extra: { collections: [{ id: 'col-1', name: 'Photos', path: app.collection }] } });
  fx.gw = await Gateway.start({ scenario });
  fx.app = app;
});

after(async () => {
  if (fx.node) await fx.node.stop('SIGKILL');
  if (fx.gw) await fx.gw.stop();
  for (const child of fx.children.reverse()) child.kill('SIGTERM');
});

test('the tray: menu per state, notifications in order, do-not-disturb, stop and start, quit while online', async () => {
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  const online = ['Open Quillmere', ACCOUNT.display_name, 'Stop', 'DND', 'ShowLog', 'About', 'Quit'];
  await menuIs(online, 'online');
  assert.ok(fs.existsSync(autostart()), 'registered to start at login');
  assert.match(fs.readFileSync(autostart(), 'utf8'), /^Exec="\/.*quillmere-node"$/m);
  await waitFor(() => notes().some((n) => n.body === 'You are Online!!'), 'the online notification');
  assert.ok(notes().every((n) => n.summary === 'Quillmere Node'));

  click('DND');
  await waitFor(() => menu().find((i) => i.label === 'DND').toggle === 1, 'DND checked after the service confirms');
  assert.strictEqual(menu().find((i) => i.label === ACCOUNT.display_name).icon, 'user-busy-symbolic');
  click('DND');
  await waitFor(() => menu().find((i) => i.label === 'DND').toggle === 0, 'DND off');

  click('Stop');
  await menuIs(['Open Quillmere', ACCOUNT.display_name, 'Start', 'About', 'Quit'], 'stopped');
  await waitFor(() => notes().some((n) => n.body === 'You have signed out successfully!!'), 'the signed-out notification');

  click('Start');
  await menuIs(online, 'online again');
  const before = notes().length;
  click('Quit');
  const { code } = await fx.node.exited;
  assert.strictEqual(code, 0);
  assert.ok(!fs.existsSync(autostart()), 'the autostart entry is removed at Quit');
  assert.ok(!notes().slice(before).some((n) => n.body === 'You have signed out successfully!!'), 'no signed-out notice on Quit');
  fx.node = null;
});

test('SIGTERM in the tray quits the same way: signed off, autostart entry gone, exit 0', async () => {
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  await menuIs(['Open Quillmere', ACCOUNT.display_name, 'Stop', 'DND', 'ShowLog', 'About', 'Quit'], 'online');
  assert.ok(fs.existsSync(autostart()));
  fx.node.child.kill('SIGTERM');
  const { code } = await fx.node.exited;
  assert.strictEqual(code, 0);
  assert.ok(!fs.existsSync(autostart()), 'the autostart entry is removed');
  fx.node = null;
});
