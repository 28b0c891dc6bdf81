'use strict';
// A throw-away CA and a server certificate signed by it, made with the openssl command-line tool,
// so that a client can trust the gateway by pointing SSL_CERT_FILE (or its own CA option) at ca.pem.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SAN_NAME = /^[A-Za-z0-9.-]+$/;
const SAN_IP = /^[0-9a-fA-F:.]+$/;

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Writes ca.pem, ca.key, server.pem, server.key into dir. names: DNS names and IP addresses the
// server certificate is valid for.
function makeCertificates(dir, names = ['localhost', '127.0.0.1', '::1']) {
  fs.mkdirSync(dir, { recursive: true });
  const san = names.map((n) => {
    if (n.includes(':') || /^[0-9.]+$/.test(n)) {
      if (!SAN_IP.test(n)) throw new Error(`bad IP address for the certificate: ${n}`);
      return `IP:${n}`;
    }
    if (!SAN_NAME.test(n)) throw new Error(`bad host name for the certificate: ${n}`);
    return `DNS:${n}`;
  });
  const ext = path.join(dir, 'server.ext');
  fs.writeFileSync(ext, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${san.join(',')}`,
    '',
  ].join('\n'));
  openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ca.key'], dir);
  openssl(['req', '-x509', '-new', '-key', 'ca.key', '-sha256', '-days', '30', '-subj', '/CN=Quillmere test gateway CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-out', 'ca.pem'], dir);
  openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'server.key'], dir);
  openssl(['req', '-new', '-key', 'server.key', '-subj', `/CN=${names[0]}`, '-out', 'server.csr'], dir);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '30', '-sha256', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  for (const f of ['ca.key', 'server.key']) fs.chmodSync(path.join(dir, f), 0o600);
  return {
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server.key'),
  };
}

module.exports = { makeCertificates };
