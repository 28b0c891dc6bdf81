'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { Gateway } = require('../lib/gateway');
const { Control } = require('../lib/control');
const { makeCertificates } = require('../lib/certs');
const scenario = require('../lib/scenario');
const { GatewayClient } = require('../../phone/lib/gateway-client');

let certs = null;
function sharedCerts() {
  if (!certs) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-gw-test-'));
    certs = makeCertificates(dir);
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return certs;
}

const ALICE = { ccode: '1', mobile: '5550001' };
const BOB = { ccode: '44', mobile: '7700900' };

function baseScenario() {
  return {
    keepalive_ms: 60000,
    turn: { ip: '127.0.0.1', udpport: '3478', tcpport: '5349', username: 'turnuser', password: 'turnpass', domain: 'example.test' },
    accounts: [
      {
        ...ALICE, display_name: 'Alice', email: 'alice@example.test',
        nodes: [{ udid: 'node-ok', name: 'Desk' }],
        phones: [{ udid: 'phone-a', name: 'Pixel', authcode: 'sesame' }],
        contacts: ['+447700900'],
        collections: [{ id: 'c1', name: 'Photos', path: '/srv/photos', host_udid: 'node-ok' },
          { id: 'c2', name: 'Docs & <notes>', path: '/srv/docs', host_udid: 'node-ok' }],
        groups: [{ id: 'g1', name: 'Family', members: ['+447700900'] }],
        permissions: [{ collection: 'c1', user: '+447700900' }, { collection: 'c2', group: 'g1' }],
        limits: { upload_limit: '100', download_limit: '200' },
      },
      { ...BOB, display_name: 'Bob', phones: [{ udid: 'phone-b' }] },
    ],
  };
}

async function startGateway(raw = baseScenario()) {
  const c = sharedCerts();
  const gw = new Gateway({ scenario: scenario.normalise(raw) });
  const port = await gw.start({ port: 0, cert: c.cert, key: c.key });
  const control = new Control(gw);
  const controlPort = await control.start(0);
  const url = `wss://localhost:${port}/tfgw`;
  const clients = [];
  const client = (opts) => {
    const cl = new GatewayClient({ url, ca: c.ca, ...opts });
    clients.push(cl);
    return cl;
  };
  const stop = async () => {
    for (const cl of clients) cl.close();
    await control.stop();
    await gw.stop();
  };
  return { gw, control, port, controlPort, url, ca: c.ca, client, stop };
}

// One command over the line-delimited control socket.
function controlCall(port, cmd) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(`${JSON.stringify(cmd)}\n`));
    let buf = '';
    s.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        s.end();
        resolve(JSON.parse(buf.slice(0, nl)));
      }
    });
    s.on('error', reject);
  });
}

module.exports = { sharedCerts, startGateway, controlCall, baseScenario, ALICE, BOB };
