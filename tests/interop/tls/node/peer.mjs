// Node.js peer of the TLS interop tests (tests/interop/tls/node_interop_test.cc).
//
//   node peer.mjs tls-server PORT CERT KEY GROUPS
//     A TLS 1.3 echo server on 127.0.0.1:PORT offering only the key-exchange
//     groups GROUPS (OpenSSL names, colon-separated).
//   node peer.mjs kem [KYBER_MODULE_DIR] < commands > answers
//     One command a line, one answer a line, values in hex:
//       mlkem-keygen             -> spki pkcs8   (a fresh ML-KEM-768 key)
//       mlkem-public PKCS8       -> spki         (the public key of a private one)
//       mlkem-encaps SPKI        -> ciphertext secret
//       mlkem-decaps PKCS8 CT    -> secret
//       kyber-keygen             -> pk sk        (crystals-kyber, round 3)
//       kyber-encaps PK          -> ciphertext secret
//       kyber-decaps SK CT       -> secret
//     A failed command answers "error MESSAGE".
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import tls from 'node:tls';
import { createRequire } from 'node:module';

const [mode, ...args] = process.argv.slice(2);

if (mode === 'tls-server') {
  const [port, cert, key, groups] = args;
  const server = tls.createServer({
    cert: fs.readFileSync(cert),
    key: fs.readFileSync(key),
    ecdhCurve: groups,
    minVersion: 'TLSv1.3',
  }, (socket) => {
    socket.on('error', () => {});
    socket.pipe(socket);
  });
  server.on('tlsClientError', (err) => console.error(`tls-server: ${err.code ?? err.message}`));
  server.listen(Number(port), '127.0.0.1');
  process.on('SIGTERM', () => process.exit(0));
} else if (mode === 'kem') {
  const kyber = args[0] ? createRequire(`${args[0]}/`)('./index.js') : null;
  const hex = (b) => Buffer.from(b).toString('hex');
  const bin = (h) => Buffer.from(h, 'hex');
  const priv = (h) => crypto.createPrivateKey({ key: bin(h), format: 'der', type: 'pkcs8' });
  const pub = (h) => crypto.createPublicKey({ key: bin(h), format: 'der', type: 'spki' });
  const spki = (k) => hex(k.export({ format: 'der', type: 'spki' }));
  const commands = {
    'mlkem-keygen': () => {
      const { publicKey, privateKey } = crypto.generateKeyPairSync('ml-kem-768');
      return `${spki(publicKey)} ${hex(privateKey.export({ format: 'der', type: 'pkcs8' }))}`;
    },
    'mlkem-public': (k) => spki(crypto.createPublicKey(priv(k))),
    'mlkem-encaps': (k) => {
      const { sharedKey, ciphertext } = crypto.encapsulate(pub(k));
      return `${hex(ciphertext)} ${hex(sharedKey)}`;
    },
    'mlkem-decaps': (k, ct) => hex(crypto.decapsulate(priv(k), bin(ct))),
    'kyber-keygen': () => kyber.KeyGen768().map(hex).join(' '),
    'kyber-encaps': (pk) => kyber.Encrypt768(bin(pk)).map(hex).join(' '),
    'kyber-decaps': (sk, ct) => hex(kyber.Decrypt768(bin(ct), bin(sk))),
  };
  const out = [];
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const [name, ...params] = line.trim().split(/\s+/);
    try {
      if (!commands[name]) throw new Error(`unknown command ${name}`);
      out.push(commands[name](...params));
    } catch (err) {
      out.push(`error ${err.message.replace(/\s+/g, ' ')}`);
    }
  }
  fs.writeSync(1, out.map((l) => `${l}\n`).join(''));
} else {
  console.error('usage: peer.mjs tls-server PORT CERT KEY GROUPS | kem [KYBER_MODULE_DIR]');
  process.exit(2);
}
