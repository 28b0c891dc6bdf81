#!/usr/bin/env node
'use strict';
// Command-line entry of the stand-in gateway.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Gateway } = require('./lib/gateway');
const { Control } = require('./lib/control');
const { makeCertificates } = require('./lib/certs');
const scenario = require('./lib/scenario');

const HELP = `Usage: node tools/gateway/server.js [options]

Stand-in cloud gateway for the node's tests and the demo: a secure WebSocket server on
wss://HOST:PORT/tfgw (subprotocol "TLSv1.2") that looks up, registers, authorises and logs in
nodes and phones of the accounts in a scenario file, answers their account-data requests, sends
keep-alives, forwards relay messages (stamping the sender) and records every frame it receives.

Options:
  --scenario FILE      accounts, devices, collections, groups, permissions, limits, TURN details
                       (JSON; see tools/README.md). Without it the gateway knows no account.
  --port N             WebSocket port (default 0: any free port, printed on the ready line)
  --host ADDR          address to listen on (default 127.0.0.1)
  --control-port N     loopback control port (default 0: any free port)
  --cert FILE --key FILE [--ca FILE]
                       serve this certificate instead of making one; --ca is reported on the
                       ready line (default: the --cert file)
  --cert-dir DIR       where to write the generated CA and certificate (kept); default: a
                       temporary folder removed at exit
  --san NAME           extra DNS name or IP address for the generated certificate (repeatable;
                       localhost, 127.0.0.1 and ::1 are always included)
  --keepalive-ms N     period of the "serverka" keep-alive (default 30000, or the scenario's)
  --watch-stdin        exit when standard input closes (for a test harness holding a pipe)
  --verbose            log connections and frames on stderr
  --help               this text

When ready it prints one line on stdout:
  gateway ready port=<wss port> control=<control port> ca=<CA file>
and stops on SIGINT, SIGTERM or the control command {"cmd":"shutdown"}.

Control channel (127.0.0.1:<control port>): one JSON command per line, one JSON answer per
line; or HTTP POST with the command as body (curl -s -d '{"cmd":"status"}' 127.0.0.1:PORT).
Answers are {"ok":true,...} or {"ok":false,"error":"..."}. Targets (T) select connections:
"all", a connection number, a udid or identity text, or {"udid","identity","kind","conn"}.
  {"cmd":"status"}                                connections, keep-alive state, faults
  {"cmd":"state"}                                 accounts as they stand (nodes, usage, ...)
  {"cmd":"push","target":T,"action":A,"fields":{...}} | "xml":"<a>...</a>"
                                                  | "raw":TEXT (enciphered, not checked)
                                                  | "frame":TEXT (sent exactly as given)
                                                  send any enciphered action
  {"cmd":"notify","target":T,"event":E,"fields":{...}}   send <notify><E>...</E></notify>
  {"cmd":"relay","target":T,"payload":{...},"toudid":U}  send a relay message as given
  {"cmd":"keepalive","mode":"stop"|"resume"|"send"|"reset","target":T?,"interval_ms":N?}
  {"cmd":"drop","target":T,"mode":"terminate"|"close"}   drop connections
  {"cmd":"refuse","mode":"reset"|"http"|"off"}    refuse new connections (or stop refusing)
  {"cmd":"delay","ms":N,"action":A?}              delay answers (to A, or all; 0 clears)
  {"cmd":"fail_register","count":N,"message":M?}  answer the next N node registrations
                                                  "failure" with reason M (0 clears)
  {"cmd":"log","since":S?,"dir":"in"|"out"?,"action":A?,"udid":U?,"errors":true?}
                                                  frames received (and sent), in clear
  {"cmd":"wait","action":A,"since":S?,"udid":U?,"dir":D?,"timeout_ms":N?}
                                                  wait for the next matching frame
  {"cmd":"authorize","udid":NODE}                 authorise a pending node
  {"cmd":"remove_node","udid":NODE,"action":"rejecthomeserver"|"deletehomeserver"}
  {"cmd":"limits","identity":ID,"limits":{...}}   change an account's limits
  {"cmd":"decode","text":B64}                     Base64 to text
  {"cmd":"shutdown"}                              stop the gateway
`;

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', controlPort: 0, san: [], verbose: false, watchStdin: false };
  const value = (i, name) => {
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    return argv[i + 1];
  };
  const int = (v, name) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name} must be a port number`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--help': case '-h': o.help = true; break;
      case '--scenario': o.scenario = value(i, a); i++; break;
      case '--port': o.port = int(value(i, a), a); i++; break;
      case '--host': o.host = value(i, a); i++; break;
      case '--control-port': o.controlPort = int(value(i, a), a); i++; break;
      case '--cert': o.cert = value(i, a); i++; break;
      case '--key': o.key = value(i, a); i++; break;
      case '--ca': o.ca = value(i, a); i++; break;
      case '--cert-dir': o.certDir = value(i, a); i++; break;
      case '--san': o.san.push(value(i, a)); i++; break;
      case '--keepalive-ms': {
        o.keepaliveMs = Number(value(i, a));
        if (!Number.isFinite(o.keepaliveMs) || o.keepaliveMs < 10) throw new Error('--keepalive-ms must be >= 10');
        i++;
        break;
      }
      case '--verbose': case '-v': o.verbose = true; break;
      case '--watch-stdin': o.watchStdin = true; break;
      default: throw new Error(`unknown option ${a} (see --help)`);
    }
  }
  if (!!o.cert !== !!o.key) throw new Error('--cert and --key go together');
  return o;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`gateway: ${e.message}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(HELP);
    return;
  }
  const log = opts.verbose ? (m) => process.stderr.write(`gateway: ${m}\n`) : () => {};
  let sc;
  try {
    sc = opts.scenario ? scenario.load(opts.scenario) : scenario.normalise({});
  } catch (e) {
    process.stderr.write(`gateway: ${e.message}\n`);
    process.exit(2);
  }

  let tmpDir = null;
  let files;
  if (opts.cert) {
    files = { cert: opts.cert, key: opts.key, ca: opts.ca || opts.cert };
  } else {
    const dir = opts.certDir || (tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-gateway-')));
    try {
      files = makeCertificates(dir, ['localhost', '127.0.0.1', '::1', ...opts.san]);
    } catch (e) {
      process.stderr.write(`gateway: cannot make certificates: ${e.message}\n`);
      process.exit(1);
    }
  }

  const gw = new Gateway({ scenario: sc, keepaliveMs: opts.keepaliveMs, log });
  if (opts.verbose) {
    gw.on('frame', (f) => log(`${f.dir} conn ${f.conn} ${f.action || f.event || ''}${f.error ? ` ERROR ${f.error}` : ''}`));
  }
  let stopping = false;
  const control = new Control(gw, { onShutdown: () => shutdown(0) });
  async function shutdown(code) {
    if (stopping) return;
    stopping = true;
    await control.stop().catch(() => {});
    await gw.stop().catch(() => {});
    if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
    process.exit(code);
  }
  process.on('SIGINT', () => shutdown(0));
  process.on('SIGTERM', () => shutdown(0));
  if (opts.watchStdin) {
    process.stdin.on('end', () => shutdown(0));
    process.stdin.on('close', () => shutdown(0));
    process.stdin.resume();
  }

  try {
    const port = await gw.start({ host: opts.host, port: opts.port, cert: files.cert, key: files.key });
    const controlPort = await control.start(opts.controlPort);
    process.stdout.write(`gateway ready port=${port} control=${controlPort} ca=${path.resolve(files.ca)}\n`);
  } catch (e) {
    process.stderr.write(`gateway: cannot start: ${e.message}\n`);
    await shutdown(1);
  }
}

main();
