#!/usr/bin/env node
'use strict';
// Command-line entry of the stand-in phone: signs in, then runs the given steps in order and
// prints one result line per step.
const path = require('node:path');
const { Phone } = require('./lib/phone');
const { Mismatch } = require('./lib/sessions');
const { progressBar } = require('./lib/progress');

const HELP = `Usage: node tools/phone/phone.js [options] STEP [step options] [STEP ...]

Stand-in phone (or desktop peer) app: signs in through the gateway as a device of an account,
then runs the steps in order over one gateway session, printing one result line per step on
stdout ("ok <step> key=value ..." or "FAIL <step> ..."), a progress bar on a terminal (stderr),
and exits 1 on any mismatch or on an answer other than the one expected (2 on bad usage).

Options:
  --gateway URL        wss://HOST:PORT/tfgw of the gateway (required)
  --ca FILE            CA certificate to trust (the gateway's ready line names it)
  --ccode CC --mobile NUMBER
                       the account this phone belongs to (required)
  --udid ID            this phone's device id, as listed in the scenario (required)
  --authcode CODE      the phone's authcode, when the scenario sets one
  --name TEXT          display name sent at registration
  --timeout-ms N       how long to wait for each answer or slice (default 30000)
  --turn               use the gateway's TURN details (stun: and turn: URLs) for ICE
  --relay-only         allow relayed ICE candidates only (with --turn)
  --ice URL            an extra ICE server URL (repeatable)
  --no-progress        no progress bar
  --verbose            log gateway actions and peer states on stderr
  --help               this text

Steps (step options follow their step):
  hosts                         list the account's nodes (authorized and pending)
  collections                   list the collections the account sees
  authorize NODE [--wait]       authorise a pending node (--wait: until it asks to register)
  reject NODE | delete NODE     refuse a pending node / remove a node
  info [--node NODE]            ask the node(s) for their collection lists ("homeserver_info")
  connect --collection ID [--node NODE] [--owner +IDENTITY] [--gid GROUP]
                                connect to the node hosting the collection (default: the
                                collection's host and owner from the gateway)
  sync [--md5 MD5]              metadata sync ("syncmetadata"); keeps the document for --path
  fetch (--file-id ID | --path REL) [--source FILE] [--out FILE] [--download]
        [--nochange] [--md5 MD5] [--via-signalling]
                                fetch a file; checks size, slices and SHA-256 against --source
                                (default for --path: the file under the collection's folder);
                                --nochange sends the md5 from the metadata (expects "nochange")
  upload --file FILE [--name NAME] [--mime TYPE]
                                upload a file into the collection
                                fetch and upload take --stall-after BYTES: once that many bytes
                                have moved, print "stalled STEP bytes=N"; an upload then sends
                                nothing more and the process waits to be killed (for tests of a
                                phone that vanishes mid-transfer)
  stream (--file-id ID | --path REL) --range START-END [--source FILE]
                                fetch a byte range (inclusive) and compare it with the source
  stream-close (--file-id ID | --path REL)
  play (--file-id ID | --path REL) [--range-size BYTES] [--order sequential|random]
       [--source FILE]
                                play a whole media file by range requests of BYTES each
                                (default 1048576) on one stream channel, in file order or in
                                random order, then close the stream; each range is compared
                                with the same range of --source (default for --path: the file
                                under the collection's folder). The file's size comes from the
                                metadata, so a sync must come first. Reports ranges, bytes, the
                                assembled file's SHA-256 and the rate.
  thumbnails [--folder-id ID | --folder REL] [--out DIR]
                                fetch the folder's thumbnail zip (default: the collection root);
                                every entry must be a PNG within 96x96 with a plain file name;
                                prints one "thumb" line per entry; --out writes the PNGs into DIR
                                (created when missing)
  close                         close the connection ("close" on the signalling channel)
Every step takes --expect ANSWER: accept (default), reject, reject:REASON, nochange, noanswer.

Example:
  node tools/phone/phone.js --gateway wss://127.0.0.1:7444/tfgw --ca ca.pem --ccode 1 \\
    --mobile 5550001 --udid phone-a authorize node-1 --wait connect --collection c1 sync \\
    fetch --path photo.jpg thumbnails --out thumbs stream --path clip.mp4 --range 0-65535 \\
    play --path clip.mp4 --order random close
`;

const STEPS = {
  hosts: { args: 0, flags: [] },
  collections: { args: 0, flags: [] },
  authorize: { args: 1, flags: ['wait'] },
  reject: { args: 1, flags: [] },
  delete: { args: 1, flags: [] },
  info: { args: 0, values: ['node'] },
  connect: { args: 0, values: ['collection', 'node', 'owner', 'gid'] },
  sync: { args: 0, values: ['md5'] },
  fetch: { args: 0, values: ['file-id', 'path', 'source', 'out', 'md5', 'stall-after'], flags: ['download', 'nochange', 'via-signalling'] },
  upload: { args: 0, values: ['file', 'name', 'mime', 'stall-after'] },
  stream: { args: 0, values: ['file-id', 'path', 'range', 'source'] },
  'stream-close': { args: 0, values: ['file-id', 'path'] },
  play: { args: 0, values: ['file-id', 'path', 'range-size', 'order', 'source'] },
  thumbnails: { args: 0, values: ['folder-id', 'folder', 'out'] },
  close: { args: 0 },
};

class UsageError extends Error {}

function parseArgs(argv) {
  const g = { timeoutMs: 30000, ice: [], progress: true, verbose: false };
  const steps = [];
  let i = 0;
  const take = (name) => {
    if (i + 1 >= argv.length) throw new UsageError(`${name} needs a value`);
    i += 1;
    return argv[i];
  };
  for (; i < argv.length && argv[i].startsWith('-'); i++) {
    const a = argv[i];
    switch (a) {
      case '--help': case '-h': g.help = true; break;
      case '--gateway': g.gateway = take(a); break;
      case '--ca': g.ca = take(a); break;
      case '--ccode': g.ccode = take(a); break;
      case '--mobile': g.mobile = take(a); break;
      case '--udid': g.udid = take(a); break;
      case '--authcode': g.authcode = take(a); break;
      case '--name': g.name = take(a); break;
      case '--timeout-ms': g.timeoutMs = Number(take(a)); break;
      case '--turn': g.turn = true; break;
      case '--relay-only': g.relayOnly = true; break;
      case '--ice': g.ice.push(take(a)); break;
      case '--no-progress': g.progress = false; break;
      case '--verbose': case '-v': g.verbose = true; break;
      default: throw new UsageError(`unknown option ${a}`);
    }
  }
  if (g.help) return { g, steps };
  for (const k of ['gateway', 'ccode', 'mobile', 'udid']) if (!g[k]) throw new UsageError(`--${k} is required`);
  if (!Number.isFinite(g.timeoutMs) || g.timeoutMs <= 0) throw new UsageError('--timeout-ms must be a positive number');
  while (i < argv.length) {
    const verb = argv[i];
    const shape = STEPS[verb];
    if (!shape) throw new UsageError(`unknown step ${verb}`);
    const step = { verb, args: [], opts: {}, expect: 'accept' };
    i += 1;
    for (let n = 0; n < shape.args; n++, i++) {
      if (i >= argv.length || argv[i].startsWith('-')) throw new UsageError(`${verb} needs an argument`);
      step.args.push(argv[i]);
    }
    while (i < argv.length && argv[i].startsWith('--')) {
      const name = argv[i].slice(2);
      if (name === 'expect') step.expect = take('--expect');
      else if ((shape.values || []).includes(name)) step.opts[name] = take(`--${name}`);
      else if ((shape.flags || []).includes(name)) step.opts[name] = true;
      else throw new UsageError(`${verb} has no option --${name}`);
      i += 1;
    }
    if (!/^(accept|reject(:.+)?|nochange|noanswer)$/.test(step.expect)) throw new UsageError(`bad --expect ${step.expect}`);
    if (['fetch', 'stream', 'stream-close', 'play'].includes(verb) && !step.opts['file-id'] && !step.opts.path) throw new UsageError(`${verb} needs --file-id or --path`);
    if (verb === 'stream') {
      const m = /^(\d+)-(\d+)$/.exec(step.opts.range || '');
      if (!m || Number(m[2]) < Number(m[1])) throw new UsageError('stream needs --range START-END');
      step.opts.start = Number(m[1]);
      step.opts.end = Number(m[2]);
    }
    if (verb === 'play') {
      const size = step.opts['range-size'] === undefined ? undefined : Number(step.opts['range-size']);
      if (size !== undefined && !(Number.isSafeInteger(size) && size > 0)) throw new UsageError('--range-size needs a positive number of bytes');
      step.opts.rangeSize = size;
      if (step.opts.order !== undefined && !['sequential', 'random'].includes(step.opts.order)) throw new UsageError('--order is sequential or random');
    }
    if (verb === 'connect' && !step.opts.collection) throw new UsageError('connect needs --collection');
    if (verb === 'upload' && !step.opts.file) throw new UsageError('upload needs --file');
    if (step.opts['stall-after'] !== undefined) {
      const n = Number(step.opts['stall-after']);
      if (!Number.isInteger(n) || n < 0) throw new UsageError('--stall-after needs a number of bytes');
      step.opts.stallAfter = n;
    }
    steps.push(step);
  }
  if (!steps.length) throw new UsageError('no steps given (see --help)');
  return { g, steps };
}

function quote(v) {
  const s = String(v);
  return /^[^\s"=]+$/.test(s) ? s : JSON.stringify(s);
}

function line(status, verb, fields) {
  const parts = Object.entries(fields).filter(([, v]) => v !== undefined && v !== null && v !== '').map(([k, v]) => `${k}=${quote(v)}`);
  return `${status} ${verb}${parts.length ? ` ${parts.join(' ')}` : ''}`;
}

// Does the answer match what the step expects?
function expected(expect, result) {
  const response = result.response || 'accept';
  if (expect === 'accept') return response === 'accept';
  if (expect.startsWith('reject:')) return response === 'reject' && result.reason === expect.slice(7);
  return response === expect;
}

async function runStep(phone, step, g) {
  const o = step.opts;
  const bar = progressBar(`${step.verb} ${o.path || o['file-id'] || o.file || ''}`.trim(), { enabled: g.progress && process.stderr.isTTY });
  try {
    switch (step.verb) {
      case 'hosts': {
        const h = await phone.hosts();
        return { response: 'accept', authorized: h.authorized.map((x) => x.udid).join(','), pending: h.pending.map((x) => x.udid).join(',') };
      }
      case 'collections': {
        const cs = await phone.collections();
        for (const c of cs) process.stdout.write(`collection id=${quote(c.id)} name=${quote(c.name)} host=${quote(c.hostUdid)} owner=${c.owner} path=${quote(c.path)}\n`);
        return { response: 'accept', count: cs.length };
      }
      case 'authorize': return phone.authorize(step.args[0], { wait: !!o.wait });
      case 'reject': return phone.removeNode(step.args[0], 'rejecthomeserver');
      case 'delete': return phone.removeNode(step.args[0], 'deletehomeserver');
      case 'info': {
        const r = await phone.info(o.node);
        for (const row of r.rows) process.stdout.write(`device udid=${quote(row.udid)} is_hs=${row.is_hs} collections=${quote(JSON.stringify(row.collection_ids))}\n`);
        return { response: 'accept', udid: r.udid, devices: r.rows.length, system_id: r.systemId };
      }
      case 'connect': return phone.connect({ collectionId: o.collection, nodeUdid: o.node, owner: o.owner, gid: o.gid });
      case 'sync': {
        const r = await phone.sync({ md5: o.md5 });
        return { response: r.response, reason: r.reason, md5: r.md5, files: r.files };
      }
      case 'fetch': {
        const r = await phone.fetch({ fileId: o['file-id'], path: o.path, source: o.source, out: o.out, md5: o.md5, download: !!o.download,
          nochange: !!o.nochange, viaSignalling: !!o['via-signalling'], onProgress: stallWatch(step, bar) });
        return { response: r.response, reason: r.reason, file_id: r.fileId, name: r.name, bytes: r.bytes, slices: r.slices, sha256: r.sha256,
          complete_early_by: r.completeEarlyBy };
      }
      case 'upload': {
        const r = await phone.upload({ file: o.file, name: o.name, mime: o.mime, onProgress: bar, stallAfter: o.stallAfter,
          onStall: (n) => process.stdout.write(`${line('stalled', 'upload', { bytes: n })}\n`) });
        return { response: r.response, reason: r.reason, file_id: r.fileId, name: r.name, bytes: r.bytes, sha256: r.sha256 };
      }
      case 'stream': {
        const r = await phone.stream({ fileId: o['file-id'], path: o.path, source: o.source, start: o.start, end: o.end, onProgress: bar });
        return { response: r.response, reason: r.reason, file_id: r.fileId, range: `${o.start}-${o.end}`, bytes: r.bytes };
      }
      case 'stream-close': return phone.streamClose({ fileId: o['file-id'], path: o.path });
      case 'play': {
        const r = await phone.play({ fileId: o['file-id'], path: o.path, rangeSize: o.rangeSize, order: o.order, source: o.source, onProgress: bar });
        return { response: r.response, reason: r.reason, file_id: r.fileId, order: r.order, ranges: r.ranges, bytes: r.bytes, sha256: r.sha256,
          rate: r.rate === undefined ? undefined : `${(r.rate / 1048576).toFixed(2)}MiB/s`, verified: r.verified, range: r.range };
      }
      case 'thumbnails': {
        const r = await phone.thumbnails({ folderId: o['folder-id'], folder: o.folder, outDir: o.out, onProgress: bar });
        for (const e of r.entries || []) process.stdout.write(`thumb name=${quote(e.name)} size=${e.width}x${e.height} bytes=${e.bytes}\n`);
        return { response: r.response, reason: r.reason, folder_id: r.folderId, bytes: r.bytes, images: r.images, out: r.outDir };
      }
      case 'close': return phone.disconnect().then((r) => r || { response: 'accept' });
      default: throw new UsageError(`unknown step ${step.verb}`);
    }
  } finally {
    bar.end();
  }
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`phone: ${e.message}\n`);
    process.exit(2);
  }
  const { g, steps } = parsed;
  if (g.help) {
    process.stdout.write(HELP);
    return;
  }
  const log = g.verbose ? (m) => process.stderr.write(`phone: ${m}\n`) : () => {};
  const phone = new Phone({ gateway: g.gateway, ca: g.ca && path.resolve(g.ca), ccode: g.ccode, mobile: g.mobile, udid: g.udid,
    authcode: g.authcode, name: g.name, timeoutMs: g.timeoutMs, iceServers: g.ice, useTurn: g.turn, relayOnly: g.relayOnly, log });
  let failed = false;
  try {
    await phone.signIn();
    process.stdout.write(`${line('ok', 'signin', { identity: phone.identity, udid: g.udid })}\n`);
  } catch (e) {
    process.stdout.write(`${line('FAIL', 'signin', { error: e.message })}\n`);
    await phone.close();
    finish(1);
    return;
  }
  for (const step of steps) {
    const t0 = Date.now();
    try {
      const r = await runStep(phone, step, g);
      const ok = expected(step.expect, r);
      failed ||= !ok;
      const { response, reason, op, ...rest } = r;
      process.stdout.write(`${line(ok ? 'ok' : 'FAIL', step.verb, { response: response || 'accept', reason, ...pick(rest), ms: Date.now() - t0,
        expected: ok ? undefined : step.expect })}\n`);
    } catch (e) {
      failed = true;
      const kind = e instanceof Mismatch ? 'mismatch' : 'error';
      process.stdout.write(`${line('FAIL', step.verb, { [kind]: e.message, ms: Date.now() - t0 })}\n`);
      // Without a connection the later steps that need one cannot run; carry on with the rest.
    }
  }
  await phone.close();
  finish(failed ? 1 : 0);
}

// Progress that also prints the "stalled" line once --stall-after bytes have arrived.
function stallWatch(step, bar) {
  const at = step.opts.stallAfter;
  if (at === undefined) return bar;
  let told = false;
  return (done, total) => {
    bar(done, total);
    if (!told && done >= at) {
      told = true;
      process.stdout.write(`${line('stalled', step.verb, { bytes: done })}\n`);
    }
  };
}

function pick(obj) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) if (typeof v !== 'object') out[k] = v;
  return out;
}

function finish(code) {
  try {
    require('node-datachannel').cleanup();
  } catch {
    // nothing to clean
  }
  process.exit(code);
}

if (require.main === module) main();

module.exports = { parseArgs, expected, line };
