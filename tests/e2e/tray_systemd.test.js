'use strict';
// The tray where the user enabled the systemd user unit: a plain launch asks systemd's manager
// (python-dbusmock in its place on the test's session bus) to start the unit rather than
// starting a daemon of its own, shows that daemon once it is on the bus, and its Quit leaves the
// daemon running.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { Gateway, NodeProcess, makeAppDir, scenarioFor, nodeBin, waitFor, ACCOUNT } = require('./harness');
const { startDesktop } = require('./desktop');

const UDID = 'node-7';
const ONLINE = ['Open Quillmere', ACCOUNT.display_name, 'Stop', 'DND', 'ShowLog', 'About', 'Quit'];

test('an enabled unit: the tray has systemd start the daemon, shows it online, and its Quit leaves it running', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.stop());
  const app = makeAppDir({ hostClients: [{ udid: 'desktop-1', type: 'react-electron' }, { udid: UDID, type: 'homeserver', hs_name: 'Den' }] });
  const gw = await Gateway.start({ scenario: scenarioFor(app, { nodes: [{ udid: UDID, status: 'registered' }] }) });
  t.after(() => gw.stop());
  // A plain launch finds the application folder where the desktop client keeps it.
  fs.symlinkSync(app.dir, path.join(desktop.env.XDG_CONFIG_HOME, 'Quillmere'));

  // The manager: the unit is enabled, and starting it runs the daemon as the unit would, with an
  // invocation id of its own.
  const unitEnv = { ...desktop.env, SSL_CERT_FILE: gw.ca, QUILLMERE_NETWORK_STATUS_FILE: app.netFile, INVOCATION_ID: '5f0c1e2d3a4b5c6d7e8f901a2b3c4d5e' };
  const daemonArgv = [nodeBin(), '--headless', '--gateway-url', gw.url, '--app-dir', app.dir, '--log-file', app.logFile];
  const manager = spawn('/usr/bin/python3', ['-m', 'dbusmock', 'org.freedesktop.systemd1', '/org/freedesktop/systemd1', 'org.freedesktop.systemd1.Manager'],
    { env: desktop.env, stdio: ['ignore', 'ignore', 'inherit'] });
  t.after(() => manager.kill());
  const mock = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.systemd1', '--object-path', '/org/freedesktop/systemd1',
    '--method', 'org.freedesktop.DBus.Mock.AddMethod', 'org.freedesktop.systemd1.Manager', ...args], { env: desktop.env, stdio: 'ignore' });
  await waitFor(() => { mock('GetUnitFileState', 's', 's', 'ret = "enabled"'); return true; }, 'the manager', 30000);
  mock('StartUnit', 'ss', 'o', `import subprocess\nsubprocess.Popen(${JSON.stringify(daemonArgv)}, env=${JSON.stringify(unitEnv)}, stdin=subprocess.DEVNULL)\nret = "/org/freedesktop/systemd1/job/1"`);
  const cli = (...args) => execFileSync(nodeBin(), args, { env: desktop.env, encoding: 'utf8' });
  t.after(() => { try { cli('stop'); } catch { /* ended already */ } });

  const trayLog = path.join(app.dir, 'tray.log');
  const tray = NodeProcess.start(app, gw, { headless: false, env: desktop.env, argv: ['--log-file', trayLog] });
  t.after(() => tray.stop('SIGKILL'));
  await waitFor(() => JSON.stringify(desktop.visible(tray.pid)) === JSON.stringify(ONLINE), 'the unit\'s daemon shown online', 60000);
  const log = () => fs.readFileSync(trayLog, 'utf8');
  assert.match(log(), /StartDaemon: quillmere-node\.service is enabled: systemd starts the node/);
  assert.match(cli('status'), /^Managed by: systemd$/m);
  // What the daemon did before the tray came is in its log window.
  await waitFor(() => /onUpdateProgress user: , msg: .*Connected to Gateway: 127\.0\.0\.1:7444/.test(log()), 'the earlier progress');

  desktop.click(tray.pid, 'Quit');
  assert.deepStrictEqual(await tray.exited, { code: 0, signal: null });
  assert.match(log(), /Quit: the node runs on \(systemd\); the tray closes/);
  assert.match(cli('status'), /^State: online$/m, 'the daemon runs on');
  assert.match(cli('stop'), /stopped/);
});
