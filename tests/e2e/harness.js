'use strict';
// Runs the real node (quillmere-node --headless) against the stand-in gateway, each in its own
// process, and waits on what they print and record: never on fixed sleeps.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
// The node binary: QM_NODE_BIN (set by CTest and the benchmarks), read when a node starts, so
// that a caller may set it after loading this file.
function nodeBin() {
  const bin = process.env.QM_NODE_BIN;
  if (!bin) throw new Error('QM_NODE_BIN must name the quillmere-node binary to run');
  return bin;
}
const GATEWAY = path.join(ROOT, 'tools', 'gateway', 'server.js');

const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Lines of a child's stream, with waiters for a line that matches.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      let i;
      while ((i = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, i);
        rest = rest.slice(i + 1);
        this.lines.push(line);
        if (process.env.QM_E2E_VERBOSE) process.stderr.write(`  | ${line}\n`);
        this.waiters = this.waiters.filter((w) => !w.check());
      }
    });
  }
  // Resolves with the first line at or after index `from` that matches.
  wait(re, { from = 0, timeout = 30000 } = {}) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          for (let i = from; i < this.lines.length; i++) {
            if (re.test(this.lines[i])) {
              clearTimeout(w.timer);
              resolve({ line: this.lines[i], index: i });
              return true;
            }
          }
          return false;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${re} (last lines:\n${this.lines.slice(-15).join('\n')})`));
      }, timeout);
      this.waiters.push(w);
    });
  }
  count(re, from = 0) {
    return this.lines.slice(from).filter((l) => re.test(l)).length;
  }
}

class Gateway {
  static async start({ scenario, certDir, port = 0, keepaliveMs } = {}) {
    const dir = tmpDir('qm-e2e-gw-');
    const scenarioFile = path.join(dir, 'scenario.json');
    fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
    const args = [GATEWAY, '--scenario', scenarioFile, '--port', String(port), '--watch-stdin'];
    if (certDir) args.push('--cert-dir', certDir);
    if (keepaliveMs) args.push('--keepalive-ms', String(keepaliveMs));
    const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const gw = new Gateway(child);
    const { line } = await gw.out.wait(/^gateway ready /, { timeout: 20000 });
    gw.port = Number(/port=(\d+)/.exec(line)[1]);
    gw.controlPort = Number(/control=(\d+)/.exec(line)[1]);
    gw.ca = /ca=(\S+)/.exec(line)[1];
    return gw;
  }
  constructor(child) {
    this.child = child;
    this.out = new Lines(child.stdout);
    this.err = new Lines(child.stderr);
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  get url() {
    return `wss://localhost:${this.port}/tfgw`;
  }
  control(cmd) {
    const body = JSON.stringify(cmd);
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: this.controlPort, method: 'POST', path: '/' }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => {
          try {
            const answer = JSON.parse(text);
            if (!answer.ok) reject(new Error(`control ${cmd.cmd}: ${answer.error}`));
            else resolve(answer);
          } catch (e) {
            reject(e);
          }
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }
  // Frames received from clients (in clear), optionally only those of one action.
  async frames(action) {
    const answer = await this.control({ cmd: 'log', dir: 'in', ...(action ? { action } : {}) });
    return answer.frames;
  }
  waitFrame(action, { since, timeoutMs = 30000, udid } = {}) {
    return this.control({ cmd: 'wait', action, timeout_ms: timeoutMs, ...(since !== undefined ? { since } : {}), ...(udid ? { udid } : {}) });
  }
  async kill(signal = 'SIGKILL') {
    this.child.kill(signal);
    await this.exited;
  }
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    this.child.kill('SIGTERM');
    await this.exited;
  }
}

const ACCOUNT = { ccode: '91', mobile: '9876543210', display_name: 'Asha' };
const IDENTITY = `+${ACCOUNT.ccode}${ACCOUNT.mobile}`;

// An application folder as the desktop client leaves it: the sign-in record, host.json with the
// client's own entry, and a collection folder with a few files.
function makeAppDir({ hostClients, collectionFiles = { 'a.txt': 'alpha', 'b.jpg': 'bravo', 'sub/c.txt': 'charlie' } } = {}) {
  const dir = tmpDir('qm-e2e-app-');
  const userDir = path.join(dir, md5(IDENTITY));
  const collection = path.join(dir, 'Photos');
  fs.mkdirSync(userDir, { recursive: true });
  for (const [name, text] of Object.entries(collectionFiles)) {
    fs.mkdirSync(path.dirname(path.join(collection, name)), { recursive: true });
    fs.writeFileSync(path.join(collection, name), text);
  }
  fs.writeFileSync(path.join(dir, 'recent_login.json'), JSON.stringify({ ccode: ACCOUNT.ccode, mobile: ACCOUNT.mobile }));
  const host = {
    clients: hostClients || [{ udid: 'desktop-1', type: 'react-electron', collection_ids: [] }],
    display_name: ACCOUNT.display_name,
    udp_port_ui: '49152',
    default_collection_save_path: dir,
  };
  fs.writeFileSync(path.join(userDir, 'host.json'), JSON.stringify(host));
  const netFile = path.join(dir, 'network-status');
  fs.writeFileSync(netFile, 'up\n');
  return {
    dir,
    userDir,
    collection,
    netFile,
    hostFile: path.join(userDir, 'host.json'),
    metadataFile: path.join(userDir, 'metadata.json'),
    logFile: path.join(dir, 'node.log'),
    readHost: () => JSON.parse(fs.readFileSync(path.join(userDir, 'host.json'), 'utf8')),
    readMetadata: () => JSON.parse(fs.readFileSync(path.join(userDir, 'metadata.json'), 'utf8')),
    setNetwork: (up) => fs.writeFileSync(netFile, up ? 'up\n' : 'down\n'),
  };
}

function scenarioFor(app, { nodes = [], unknownNodes = 'pending', keepaliveMs = 30000, extra = {} } = {}) {
  return {
    keepalive_ms: keepaliveMs,
    gwip: '127.0.0.1',
    gwport: '7444',
    turn: { ip: '127.0.0.1', udpport: '3478', tcpport: '3478', username: 'relay-user', password: 'relay-secret-77' },
    accounts: [{
      ...ACCOUNT,
      unknown_nodes: unknownNodes,
      nodes,
      phones: [{ udid: 'phone-1', name: 'Pixel' }],
      contacts: [{ ccode: '44', mobile: '7700900123', display_name: 'Ben' }],
      collections: [{ id: 'col-1', name: 'Photos', path: app.collection }],
      groups: [{ id: 'grp-1', name: 'Family', members: ['+447700900123'] }],
      permissions: [{ collection: 'col-1', user: '+447700900123' }],
      ...extra,
    }],
  };
}

class NodeProcess {
  // headless false: the tray front end (the environment must name a display and a session bus).
  // bin: another quillmere-node than QM_NODE_BIN's (an installed one); wrapper: a command that
  // runs it, given as its first words (the binary and its arguments follow).
  // argv: the arguments in full, instead of the test's gateway, application folder and log file.
  static start(app, gw, { env = {}, trustGateway = true, args = [], headless = true, bin = nodeBin(), wrapper = [], argv = null } = {}) {
    // A short settling delay: a test that changes a collection does not wait 2 s for its listing.
    const childEnv = { ...process.env, QUILLMERE_NETWORK_STATUS_FILE: app.netFile, QUILLMERE_INDEX_SETTLE_MS: '100', ...env };
    // A headless node takes its name on the session bus and ends when another node holds it:
    // nodes that run side by side get no bus unless the test gives them one.
    if (headless && !('DBUS_SESSION_BUS_ADDRESS' in env)) {
      delete childEnv.DBUS_SESSION_BUS_ADDRESS;
      delete childEnv.XDG_RUNTIME_DIR;
    }
    // The ASan build reports leaks at exit; the desktop libraries' one-time caches are not ours
    // (lsan.supp). Those libraries have no frame pointers: the tray's allocation stacks are taken
    // the slow way, in full, so that the suppressions match only the libraries' own.
    childEnv.ASAN_OPTIONS = [childEnv.ASAN_OPTIONS || 'detect_leaks=1', ...(headless ? [] : ['fast_unwind_on_malloc=0'])].join(':');
    childEnv.LSAN_OPTIONS = childEnv.LSAN_OPTIONS || `suppressions=${path.join(__dirname, 'lsan.supp')}:print_suppressions=0`;
    if (trustGateway) childEnv.SSL_CERT_FILE = gw.ca;
    else delete childEnv.SSL_CERT_FILE;
    const run = [bin, ...(argv || [...(headless ? ['--headless'] : []), '--gateway-url', gw.url, '--app-dir', app.dir, '--log-file', app.logFile, ...args])];
    const [command, ...rest] = [...wrapper, ...run];
    const child = spawn(command, rest, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    return new NodeProcess(child);
  }
  constructor(child) {
    this.child = child;
    this.err = new Lines(child.stderr);
    this.out = new Lines(child.stdout);
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  get pid() {
    return this.child.pid;
  }
  wait(re, opts) {
    return this.err.wait(re, opts);
  }
  command(line) {
    this.child.stdin.write(`${line}\n`);
  }
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
  threads() {
    return fs.readdirSync(`/proc/${this.pid}/task`).length;
  }
  descriptors() {
    return fs.readdirSync(`/proc/${this.pid}/fd`).length;
  }
}

// The udid the node registered with (from the gateway's view of its connections).
async function nodeUdid(gw) {
  const status = await gw.control({ cmd: 'status' });
  const conn = status.connections.find((c) => c.kind === 'node' && c.udid);
  return conn && conn.udid;
}

// Polls a condition on files the node writes (atomically, so a read sees old or new, never half),
// or on what the gateway records; check may return a promise.
async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not written yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A gateway with the scenario and the node started against it (its udid registered), resolved once
// the node is online and has applied the sign-in answers: its entry lists a hosted collection and
// that collection is scanned into metadata.json.
async function startOnline(t, app, scenario, { udid, collectionId, args, env } = {}) {
  const gw = await Gateway.start({ scenario });
  t.after(() => gw.stop());
  const node = NodeProcess.start(app, gw, { args, env });
  t.after(() => node.stop('SIGKILL'));
  await node.wait(/You are Online!!/);
  await waitFor(() => {
    const entry = app.readHost().clients.find((c) => c.udid === udid);
    const col = app.readMetadata()[collectionId];
    return entry.collection_ids.includes(collectionId) && col && col.md5;
  }, 'the sign-in answers applied');
  return { gw, node };
}

// A stand-in phone (tools/phone) signed in as a device of an account, closed after the test.
async function signedInPhone(t, gw, { ccode, mobile, udid, timeoutMs = 30000 }) {
  const { Phone } = require(path.join(ROOT, 'tools', 'phone', 'lib', 'phone'));
  const phone = new Phone({ gateway: gw.url, ca: gw.ca, ccode, mobile, udid, timeoutMs });
  t.after(() => phone.close());
  await phone.signIn();
  return phone;
}

// node-datachannel's threads keep the process alive until they are cleaned up, after the last test
// that used a phone in this process.
function releasePhones() {
  require(require.resolve('node-datachannel', { paths: [path.join(ROOT, 'tools')] })).cleanup();
}

// The stand-in phone's command line as a process of its own, so that a test can kill it the way a
// phone vanishes (no goodbye on any channel). Its result lines are waited on like the node's.
class PhoneProcess {
  static start(gw, { ccode, mobile, udid }, steps) {
    const args = [path.join(ROOT, 'tools', 'phone', 'phone.js'), '--gateway', gw.url, '--ca', gw.ca, '--ccode', ccode,
      '--mobile', mobile, '--udid', udid, '--no-progress', ...steps];
    return new PhoneProcess(spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  }
  constructor(child) {
    this.child = child;
    this.out = new Lines(child.stdout);
    this.err = new Lines(child.stderr);
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  wait(re, opts) {
    return this.out.wait(re, opts);
  }
  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    return this.exited;
  }
}

module.exports = { nodeBin, waitFor, Lines, startOnline, signedInPhone, releasePhones, PhoneProcess, Gateway, NodeProcess, makeAppDir, scenarioFor, nodeUdid, md5, tmpDir, IDENTITY, ACCOUNT, ROOT };
