'use strict';
// The Debian package that scripts/package built (QM_PACKAGE_DEB names it): Debian's own checks
// on it, and the node as it installs, unpacked into a scratch root.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const DEB = process.env.QM_PACKAGE_DEB;
const skip = !DEB && 'QM_PACKAGE_DEB is unset (scripts/test builds the package with scripts/package and sets it)';
const UNIT = 'usr/lib/systemd/user/quillmere-node.service';
const ACTIVATION = 'usr/share/dbus-1/services/com.bramblecove.QuillmereNode.service';
const MAN = 'usr/share/man/man1/quillmere-node.1.gz';
const ENTRIES = ['usr/share/applications/com.bramblecove.QuillmereNode.desktop',
  'usr/share/quillmere-node/com.bramblecove.QuillmereNode.desktop'];

let root;

// Runs a command to its end; its output and status.
function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, all: `${r.stdout}${r.stderr}` };
}
const installed = (rel) => path.join(root, rel);
const node = (...args) => run(installed('usr/bin/quillmere-node'), args);
// The options --help lists, each with its value's name, if any: the node's, or (signIn) those of
// `quillmere-node sign-in`, which follow their own heading.
const helpOptions = (signIn = false) => {
  const [own, rest = ''] = node('--help').stdout.split('\nSign-in options:\n');
  const text = signIn ? rest.split('\n\n')[0] : own;
  return [...text.matchAll(/^ {2}(--[a-z-]+)(?: ([A-Z]+))?/gm)].map((m) => ({ name: m[1], value: m[2] }));
};

before(() => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-package-'));
  const x = run('dpkg-deb', ['-x', DEB, root]);
  assert.strictEqual(x.status, 0, x.all);
});

after(() => {
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('lintian finds neither errors nor warnings; the dependencies come from the linked libraries', { skip }, () => {
  const l = run('lintian', ['--allow-root', '--fail-on', 'error,warning', DEB]);
  assert.strictEqual(l.status, 0, l.all);
  const depends = run('dpkg-deb', ['-f', DEB, 'Depends']).stdout;
  for (const lib of ['libc6', 'libssl3', 'libnice10', 'libgtk-3-0', 'libvips42']) assert.match(depends, new RegExp(`\\b${lib} \\([<>=]`), depends);
  for (const rel of ['usr/bin/quillmere-node', 'usr/libexec/quillmere-node/quillmere-tray', UNIT, ACTIVATION, MAN, ...ENTRIES, 'usr/share/bash-completion/completions/quillmere-node',
    'usr/share/icons/hicolor/scalable/apps/com.bramblecove.QuillmereNode.svg']) {
    assert.ok(fs.existsSync(installed(rel)), `${rel} is in the package`);
  }
});

test('the daemon maps no toolkit and no media decoder: the tray has the one, the thumbnail helper the other', { skip }, () => {
  const libs = (rel) => run('ldd', [installed(rel)]).stdout;
  const toolkit = /\blib(gtk|gdk|ayatana|notify)[^ ]*\.so/;
  const media = /\blib(vips|avcodec|avformat|swscale)[^ ]*\.so/;
  const daemon = libs('usr/bin/quillmere-node');
  assert.doesNotMatch(daemon, toolkit);
  assert.doesNotMatch(daemon, media);
  const tray = libs('usr/libexec/quillmere-node/quillmere-tray');
  assert.match(tray, toolkit);
  assert.doesNotMatch(tray, media);
  assert.match(libs('usr/libexec/quillmere-node/quillmere-thumbnailer'), media);
});

test('the menu entry and the login entry validate', { skip }, () => {
  const v = run('desktop-file-validate', ENTRIES.map(installed));
  assert.deepStrictEqual([v.status, v.all], [0, '']);
});

test('the user unit verifies and runs the installed node headless', { skip }, () => {
  const text = fs.readFileSync(installed(UNIT), 'utf8');
  assert.match(text, /^ExecStart=\/usr\/bin\/quillmere-node --headless$/m);
  // Verified as it is but for where its binary lies (nothing is installed on this machine); the
  // manual page it names is looked up in the scratch root.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-unit-'));
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const copy = path.join(dir, 'quillmere-node.service');
  fs.writeFileSync(copy, text.replace(/^ExecStart=\/usr\//m, `ExecStart=${root}/usr/`));
  const v = run('systemd-analyze', ['--user', 'verify', copy],
    { env: { ...process.env, XDG_RUNTIME_DIR: runtime, MANPATH: installed('usr/share/man') } });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepStrictEqual([v.status, v.all], [0, '']);
});

test('the D-Bus activation file names the bus name, the installed node and the user unit', { skip }, () => {
  const lines = fs.readFileSync(installed(ACTIVATION), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  assert.deepStrictEqual(lines, ['[D-BUS Service]', 'Name=com.bramblecove.QuillmereNode',
    'Exec=/usr/bin/quillmere-node --headless', `SystemdService=${path.basename(UNIT)}`]);
});

test('the manual page renders without warnings', { skip }, () => {
  const m = run('man', ['--warnings', '-l', installed(MAN)], { env: { ...process.env, MANWIDTH: '80', LC_ALL: 'C.UTF-8' } });
  assert.strictEqual(m.status, 0, m.all);
  assert.strictEqual(m.stderr, '');
  assert.match(m.stdout, /EXIT STATUS/);
});

test('the installed node prints its version and help, and takes every option the help lists', { skip }, () => {
  assert.match(node('--version').stdout, /^quillmere-node \d+\.\d+\.\d+ \(build [^)]+\)\n$/);
  const options = helpOptions();
  assert.deepStrictEqual(options.map((o) => o.name).sort(),
    ['--app-dir', '--gateway-url', '--headless', '--help', '--log-file', '--verbose', '--version']);
  // Each option (with a value where it takes one) before --version: parsed, not refused.
  const values = { URL: 'wss://localhost:7444/tfgw', DIR: os.tmpdir(), PATH: '/dev/null' };
  for (const o of options) {
    const r = node(o.name, ...(o.value ? [values[o.value]] : []), '--version');
    assert.strictEqual(r.status, 0, `${o.name}: ${r.all}`);
  }
  const bad = node('--no-such-option');
  assert.strictEqual(bad.status, 64);
  assert.match(bad.stderr, /unknown argument --no-such-option/);

  // sign-in takes each of its options, all at once, and signs a scratch application folder in.
  const signIn = helpOptions(true);
  assert.deepStrictEqual(signIn.map((o) => o.name).sort(), ['--app-dir', '--ccode', '--collections-dir', '--mobile', '--name']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-signin-'));
  const given = { '--ccode': '91', '--mobile': '9876543210', '--name': 'Den', '--collections-dir': path.join(dir, 'c'), '--app-dir': dir };
  const r = node('sign-in', ...signIn.flatMap((o) => [o.name, given[o.name]]));
  const record = fs.existsSync(path.join(dir, 'recent_login.json')) && JSON.parse(fs.readFileSync(path.join(dir, 'recent_login.json'), 'utf8'));
  fs.rmSync(dir, { recursive: true, force: true });
  assert.strictEqual(r.status, 0, r.all);
  assert.deepStrictEqual(record, { ccode: '91', mobile: '9876543210' });
  assert.strictEqual(node('sign-in', '--ccode', '91').status, 64);
});

test('the manual page lists every option and exit code of --help, the bash completion every option', { skip }, () => {
  const page = run('sh', ['-c', 'zcat "$1"', 'sh', installed(MAN)]).stdout;
  const completion = (words) => run('bash', ['-c', `source "$1"; COMP_WORDS=(${words}); COMP_CWORD=${words.split(' ').length - 1}; _quillmere_node; echo "\${COMPREPLY[*]}"`,
    'bash', installed('usr/share/bash-completion/completions/quillmere-node')]).stdout.trim().split(' ');
  for (const [options, words] of [[helpOptions(), 'quillmere-node --'], [helpOptions(true), 'quillmere-node sign-in --']]) {
    const offered = completion(words);
    for (const o of options) {
      const tag = o.value ? `.BI ${o.name.replace(/-/g, '\\-')} " ${o.value}"` : `.B ${o.name.replace(/-/g, '\\-')}`;
      assert.ok(page.includes(`.TP\n${tag}\n`), `the manual page has an item for ${o.name}`);
      assert.ok(offered.includes(o.name), `bash completes ${o.name} after ${words}`);
    }
  }
  assert.ok(completion('quillmere-node s').includes('sign-in'), 'bash completes the sign-in command');
  // The commands to a running node: each in the manual page and completed, dnd with its two words.
  const commands = [.../\nCommands:\n([^]*?)\n\n/.exec(node('--help').stdout)[1].matchAll(/^ {2}([a-z]+)/gm)].map((m) => m[1]);
  assert.deepStrictEqual(commands, ['status', 'dnd', 'stop', 'log']);
  for (const c of commands) {
    assert.ok(page.includes(`.TP\n.B ${c}`), `the manual page has an item for the command ${c}`);
    assert.ok(completion('quillmere-node ').includes(c), `bash completes the command ${c}`);
  }
  assert.deepStrictEqual(completion('quillmere-node dnd '), ['on', 'off']);
  const codes = /^Exit codes:([^]*?)\n\n/m.exec(node('--help').stdout)[1].split(';').map((item) => /\d+/.exec(item)[0]);
  assert.ok(codes.length >= 10, codes.join());
  for (const c of codes) assert.ok(page.includes(`.TP\n.B ${c}\n`), `the manual page explains exit code ${c}`);
});
