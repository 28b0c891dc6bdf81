'use strict';
// A desktop session of a test's own for the tray: a session bus, an X server (Xvfb), and
// python-dbusmock standing in for the notification daemon and the StatusNotifierWatcher;
// tray_bus.py reads the menu a process exports and clicks it.
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { tmpDir, waitFor } = require('./harness');

const PYTHON = '/usr/bin/python3'; // Debian's, which has python3-dbusmock
const BUS_TOOL = path.join(__dirname, 'tray_bus.py');

function firstLine(child) {
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${child.spawnfile} exited (${code}) before it was ready`)));
  });
}

// base: a folder for the session's bus socket and configuration (below /tmp unless given: a
// sandboxed daemon with a private /tmp needs one elsewhere).
async function startDesktop({ base = tmpDir('qm-desktop-') } = {}) {
  const children = [];
  const started = (cmd, args, opts = {}) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
    children.push(child);
    return child;
  };
  const socket = path.join(base, 'bus');
  const dbus = started('dbus-daemon', ['--session', '--nofork', `--address=unix:path=${socket}`, '--print-address=1']);
  const address = await firstLine(dbus);
  const xvfb = started('Xvfb', ['-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset']);
  const display = await firstLine(xvfb);
  const config = path.join(base, 'config');
  fs.mkdirSync(config, { recursive: true });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: `:${display}`, XDG_CONFIG_HOME: config,
    XDG_DATA_DIRS: '/usr/share', GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };
  delete env.WAYLAND_DISPLAY;
  const bus = (...args) => execFileSync(PYTHON, [BUS_TOOL, ...args], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  started(PYTHON, ['-m', 'dbusmock', '--template', 'notification_daemon'], { env });
  started(PYTHON, ['-m', 'dbusmock', 'org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher'], { env });
  const notes = () => JSON.parse(bus('notes'));
  await waitFor(() => bus('watcher') === 'ok' && Array.isArray(notes()), 'the bus mocks', 60000);
  const menu = (pid) => JSON.parse(bus('menu', String(pid)));
  return {
    env,
    address,
    notes,
    menu,
    visible: (pid) => menu(pid).filter((i) => i.visible && i.type !== 'separator').map((i) => i.label),
    click: (pid, label) => bus('click', String(pid), label),
    stop: () => { for (const child of children.reverse()) child.kill('SIGTERM'); },
  };
}

module.exports = { startDesktop };
