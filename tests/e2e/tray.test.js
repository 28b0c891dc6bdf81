'use strict';
// The tray front end, the real binary under Xvfb on a session bus of its own: python-dbusmock
// stands in for the notification daemon and the StatusNotifierWatcher; the test reads the menu the
// node exports (com.canonical.dbusmenu) and clicks it as a user would, against the stand-in gateway.
// Without a watcher, an XEmbed tray (trayer) shows the status icon instead; the screenshots of the
// menu, the log window and the About box come from that run (QM_TRAY_SHOTS names their folder).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, signedInPhone, releasePhones, nodeBin, waitFor, tmpDir,
  ACCOUNT, IDENTITY } = require('./harness');

const UDID = 'node-7';
const BEN = { ccode: '44', mobile: '7700900123', udid: 'ben-phone' };
const OWNER = { ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile, udid: 'phone-1' };
const PYTHON = '/usr/bin/python3'; // Debian's, which has python3-dbusmock
const BUS_TOOL = path.join(__dirname, 'tray_bus.py');
const ONLINE = ['Open Quillmere', ACCOUNT.display_name, 'Stop', 'DND', 'ShowLog', 'About', 'Quit'];
const OFFLINE = ['Open Quillmere', ACCOUNT.display_name, 'About', 'Quit'];
const fx = { children: [] };
const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };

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

// Every check here starts a process or reads the X server, which on a loaded machine is slow:
// a minute before a state counts as not reached.
const settle = (check, what, ms = 60000) => waitFor(check, what, ms);
const bus = (...args) => execFileSync(PYTHON, [BUS_TOOL, ...args], { env: fx.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
const menu = () => JSON.parse(bus('menu', String(fx.node.pid)));
const visible = () => menu().filter((i) => i.visible && i.type !== 'separator').map((i) => i.label);
const notes = () => JSON.parse(bus('notes'));
const click = (label) => bus('click', String(fx.node.pid), label);
const autostart = () => path.join(fx.env.XDG_CONFIG_HOME, 'autostart', 'com.bramblecove.QuillmereNode.desktop');
const x = (cmd, ...args) => execFileSync(cmd, args, { env: fx.env, encoding: 'utf8' });
const logText = () => fs.readFileSync(fx.app.logFile, 'utf8');

// The node ends with 0 (a sanitizer's report at exit would make it 1: its lines are shown).
async function endsCleanly() {
  const { code } = await fx.node.exited;
  const tail = fx.node.err.lines.slice(-40).join('\n');
  fx.node = null;
  assert.strictEqual(code, 0, `exit status; the end of its stderr:\n${tail}`);
}

async function menuIs(expected, what) {
  await settle(() => { try { return JSON.stringify(visible()) === JSON.stringify(expected); } catch { return false; } },
    `${what}: ${expected.join(', ')}`);
}

// The top-level X window with that title: its id, place and size (no window manager runs, so the
// size is the one the program asked for).
function windowNamed(title) {
  const line = x('xwininfo', '-root', '-children').split('\n').find((l) => l.includes(` "${title}": (`));
  if (!line) return null;
  const [, id, w, h, left, top] = line.match(/(0x[0-9a-f]+) .* (\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
  return { id, width: Number(w), height: Number(h), left: Number(left), top: Number(top) };
}

const shown = (title) => windowNamed(title) && x('xwininfo', '-id', windowNamed(title).id).includes('IsViewable');
const clickAt = (win, dx, dy) => x('xdotool', 'mousemove', String(win.left + dx), String(win.top + dy), 'click', '1');

// A screenshot of one window, or of part of the screen, checked to show more than one colour.
function shot(name, target) {
  const file = path.join(fx.shots, name);
  x('import', ...(target.id ? ['-window', target.id] : ['-window', 'root', '-crop', target.crop]), file);
  assert.ok(Number(x('convert', file, '-format', '%k', 'info:')) > 8, `${name} shows something`);
  return file;
}

before(async () => {
  const dbus = started('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  const address = await firstLine(dbus);
  const xvfb = started('Xvfb', ['-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset']);
  const display = await firstLine(xvfb);
  fx.env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: `:${display}`, XDG_CONFIG_HOME: tmpDir('qm-e2e-tray-config-'),
    XDG_DATA_DIRS: '/usr/share', GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };
  fx.documents = tmpDir('qm-e2e-tray-documents-');
  fs.writeFileSync(path.join(fx.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOCUMENTS_DIR="${fx.documents}"\n`);
  delete fx.env.WAYLAND_DISPLAY;
  fx.shots = process.env.QM_TRAY_SHOTS || tmpDir('qm-e2e-tray-shots-');
  fs.mkdirSync(fx.shots, { recursive: true });
  x('xsetroot', '-solid', '#3d4f63');
  started(PYTHON, ['-m', 'dbusmock', '--template', 'notification_daemon'], { env: fx.env });
  fx.watcher = started(PYTHON, ['-m', 'dbusmock', 'org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher'],
    { env: fx.env });
  await settle(() => { try { return bus('watcher') === 'ok' && Array.isArray(notes()); } catch { return false; } }, 'the bus mocks');

  // The node is known to the account but waits for a phone's authorisation; Ben may use its collection.
  const app = makeAppDir({ hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }] });
  const scenario = scenarioFor(app, { nodes: [{ udid: UDID, status: 'pending' }] });
  scenario.accounts.push({ ccode: BEN.ccode, mobile: BEN.mobile, display_name: 'Ben', phones: [{ udid: BEN.udid }] });
  fx.gw = await Gateway.start({ scenario });
  fx.app = app;
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  releasePhones();
  if (fx.node) await fx.node.stop('SIGKILL');
  if (fx.gw) await fx.gw.stop();
  for (const child of fx.children.reverse()) child.kill('SIGTERM');
});

test('the tray: menu per state from pending to quit, notifications in order, do-not-disturb, stop and start', async () => {
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  await settle(() => notes().some((n) => n.body === 'Please authorize from registered mobile'), 'the pending notice');
  assert.deepStrictEqual(visible(), OFFLINE, 'pending');
  assert.ok(fs.existsSync(autostart()), 'registered to start at login');
  assert.match(fs.readFileSync(autostart(), 'utf8'), /^Exec="\/.*quillmere-node"$/m);
  assert.strictEqual(menu().find((i) => i.label === ACCOUNT.display_name).icon, 'com.bramblecove.QuillmereNode-user-offline');

  await fx.gw.control({ cmd: 'authorize', udid: UDID });
  await menuIs(ONLINE, 'online once authorised');
  assert.strictEqual(menu().find((i) => i.label === ACCOUNT.display_name).icon, 'com.bramblecove.QuillmereNode-user-online');

  click('DND');
  await settle(() => menu().find((i) => i.label === 'DND').toggle === 1, 'DND checked after the service confirms');
  assert.strictEqual(menu().find((i) => i.label === ACCOUNT.display_name).icon, 'com.bramblecove.QuillmereNode-user-dnd');
  click('DND');
  await settle(() => menu().find((i) => i.label === 'DND').toggle === 0, 'DND off');

  click('Open Quillmere');  // the desktop client is not installed here
  await settle(() => logText().includes('Quillmere app is not installed.'), 'the missing client logged');

  click('Stop');
  await menuIs(['Open Quillmere', ACCOUNT.display_name, 'Start', 'About', 'Quit'], 'stopped');
  await settle(() => notes().some((n) => n.body === 'You have signed out successfully!!'), 'the signed-out notification');
  click('Start');
  await menuIs(ONLINE, 'online again');
  click('Quit');
  await endsCleanly();
  assert.ok(!fs.existsSync(autostart()), 'the autostart entry is removed at Quit');

  assert.ok(notes().every((n) => n.summary === 'Quillmere Node'));
  assert.deepStrictEqual(notes().map((n) => n.body), ['Please authorize from registered mobile', 'Node authorized successfully!',
    'You are Online!!', 'You have signed out successfully!!', 'You are Online!!'], 'every notice, in order; none for the Quit');
});

// The gateway unreachable for several reconnect cycles of about 20 s (QM_E2E_OUTAGE_MS, as in
// outage.test.js): one desktop notification for the loss, then one each for signing in and online.
test('an outage of several reconnect cycles: one loss notification, one "Signing in...", one "You are Online!!"', async () => {
  const outageMs = Number(process.env.QM_E2E_OUTAGE_MS || 65000);
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  await menuIs(ONLINE, 'online');
  const mark = notes().length;
  const logMark = fs.statSync(fx.app.logFile).size;
  await fx.gw.control({ cmd: 'refuse', mode: 'reset' });
  await fx.gw.control({ cmd: 'drop', target: { kind: 'node' }, mode: 'terminate' });
  await menuIs(['Open Quillmere', ACCOUNT.display_name, 'Start', 'About', 'Quit'], 'offline');
  await new Promise((r) => setTimeout(r, outageMs));
  const attempts = (logText().slice(logMark).match(/Start: entry, url: /g) || []).length;
  assert.ok(attempts >= Math.floor(outageMs / 25000), `${attempts} reconnect attempts`);
  await fx.gw.control({ cmd: 'refuse', mode: 'off' });
  await menuIs(ONLINE, 'online again');
  await settle(() => notes().length >= mark + 3, 'the recovery notifications');
  const bodies = notes().slice(mark).map((n) => n.body);
  assert.strictEqual(bodies.length, 3, bodies.join(' | '));
  assert.match(bodies[0], /^(Please check your network connection!!|You have signed out successfully!!)$/);
  assert.deepStrictEqual(bodies.slice(1), ['Signing in...', 'You are Online!!']);
  click('Quit');
  await endsCleanly();
});

test('before the desktop client has signed in it waits, and starts when the record appears; SIGTERM quits like Quit', async () => {
  const record = path.join(fx.app.dir, 'recent_login.json');
  const kept = fs.readFileSync(record);
  fs.rmSync(record);
  fs.truncateSync(fx.app.logFile);
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  await settle(() => logText().includes('AppDelegate::applicationDidFinishLaunchingdesktop client is not exist'), 'the closed gate');
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepStrictEqual(menu(), [], 'no status item');
  assert.ok(!fs.existsSync(autostart()), 'not registered to start at login');
  assert.ok(!logText().includes('ServiceCore'), 'no service');

  fs.writeFileSync(`${record}.tmp`, kept);
  fs.renameSync(`${record}.tmp`, record);  // as the desktop client writes it
  await menuIs(ONLINE, 'online once signed in');
  assert.ok(fs.existsSync(autostart()));
  for (const line of ['registerService service registered successfully', 'requestNotificationPermission granted status:1']) {
    assert.ok(logText().includes(`AppDelegate::${line}`), line);
  }

  fx.node.child.kill('SIGTERM');
  await endsCleanly();
  assert.ok(!fs.existsSync(autostart()), 'the autostart entry is removed');
  assert.ok(logText().includes('AppDelegate::unRegisterService service unregistered successfully'));
});

test('without a tray host: the node runs, a second launch opens the log window, whose actions reach the service', async () => {
  fx.watcher.kill('SIGTERM');
  await settle(() => { try { bus('watcher'); return false; } catch { return true; } }, 'the watcher gone');
  started('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24', '--SetDockType', 'true',
    '--transparent', 'true', '--alpha', '0', '--tint', '0xe8e8e7'], { env: fx.env, stdio: 'ignore' });
  fs.truncateSync(fx.app.logFile);
  fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
  await settle(() => logText().includes('You are Online!!'), 'online');
  assert.strictEqual(logText().split('no tray host on the session bus').length - 1, 1, 'the missing host is logged once');

  // Two users fetch a file each: the log window shows a block for each.
  const col = () => fx.app.readMetadata()['col-1'];
  await settle(() => col() && col().md5, 'the collection scanned');
  for (const [who, name] of [[OWNER, 'a.txt'], [BEN, 'b.jpg']]) {
    const phone = await signedInPhone(scope, fx.gw, who);
    await phone.connect({ collectionId: 'col-1', nodeUdid: UDID, owner: IDENTITY });
    const node = col().children.find((c) => c.name === name);
    const r = await phone.fetch({ fileId: node.fileId, source: path.join(fx.app.collection, name) });
    assert.strictEqual(r.response, 'accept');
  }

  const second = spawn(nodeBin(), [], { env: fx.env, stdio: 'ignore' });
  const [code] = await new Promise((resolve) => second.once('exit', (...a) => resolve(a)));
  assert.strictEqual(code, 0, 'the second launch hands over and ends');
  await settle(() => shown('Log'), 'the log window');
  assert.deepStrictEqual([windowNamed('Log').width, windowNamed('Log').height], [600, 400]);
  assert.ok(fs.existsSync(autostart()), 'the second launch leaves the first one\'s autostart entry');
  await new Promise((r) => setTimeout(r, 500));  // drawn
  shot('tray-log-window.png', windowNamed('Log'));

  // Save: the file chooser proposes "Progress.txt" in the documents folder; the text lands there whole.
  clickAt(windowNamed('Log'), 115, 21);
  await settle(() => shown('Save'), 'the file chooser');
  const chooser = windowNamed('Save').id;
  x('xdotool', 'windowfocus', '--sync', chooser);
  x('xdotool', 'key', '--window', chooser, 'Return');
  const saved = path.join(fx.documents, 'Progress.txt');
  await settle(() => fs.existsSync(saved), 'the saved log');
  const text = fs.readFileSync(saved, 'utf8');
  assert.match(text, /^Asha\n.*Connected to Gateway/);
  assert.match(text, /\n\+919876543210\n.*Sending File \[a\.txt\].*\n-+\n\+447700900123\n.*Sending File \[b\.jpg\]/);
  assert.deepStrictEqual(fs.readdirSync(fx.documents), ['Progress.txt'], 'no temporary file left');

  // The status icon in the XEmbed tray, clicked: the menu as the user sees it.
  const panel = x('xwininfo', '-root', '-tree').split('\n').find((l) => l.includes('"QuillmereNode"'));
  const [, left, top] = panel.match(/\+(\d+)\+(\d+)\s*$/);
  x('xdotool', 'mousemove', String(Number(left) + 10), String(Number(top) + 10), 'click', '1');
  await new Promise((r) => setTimeout(r, 800));
  shot('tray-menu.png', { crop: '420x230+604+0' });
  x('xdotool', 'key', 'Escape');

  bus('action', 'about');
  await settle(() => shown('About'), 'the About box');
  await new Promise((r) => setTimeout(r, 500));
  shot('tray-about.png', windowNamed('About'));
  const about = windowNamed('About');
  clickAt(about, Math.round(about.width * 0.75), about.height - 18);  // Copy
  await settle(() => !shown('About'), 'the About box closed');
  assert.match(bus('clipboard'), /^Version: .*\n\s*Build: /);

  // The log window's actions are the application's: Stop, then Quit.
  const signedOut = () => notes().filter((n) => n.body === 'You have signed out successfully!!').length;
  const before = signedOut();
  bus('action', 'stop');
  await settle(() => signedOut() === before + 1, 'stopped');
  bus('action', 'quit');
  await endsCleanly();
  assert.ok(!fs.existsSync(autostart()));
});

test('an empty sign-in record opens the gate: the tray starts, with no account to serve', async () => {
  const record = path.join(fx.app.dir, 'recent_login.json');
  const kept = fs.readFileSync(record);
  fs.writeFileSync(record, '');
  try {
    fs.truncateSync(fx.app.logFile);
    fx.node = NodeProcess.start(fx.app, fx.gw, { headless: false, env: fx.env });
    await settle(() => logText().includes('AppDelegate::registerService service registered successfully'), 'the launch');
    await settle(() => { try { return menu().length > 0; } catch { return false; } }, 'the status item');
    assert.ok(!logText().includes('desktop client is not exist'));
    assert.ok(logText().includes('Start: Invalid ccode/mobile'), 'the service found no account in it');
    bus('action', 'quit');
    await endsCleanly();
  } finally {
    fs.writeFileSync(record, kept);
  }
});
