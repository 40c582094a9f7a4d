// Answers cipher requests from standard input, one per line, with the
// second implementations from npm; one hex line per request:
//   rabbit KEY IV N           -> N key-stream bytes (crypto-js; IV "-" for none)
//   deoxys KEY NONCE AD MSG   -> sealed (@oasisprotocol/deoxysii)
//   aez KEY NONCE AD MSG      -> sealed with a 16-byte tag, AD one string
// Hex fields; "-" is empty.
'use strict';
const CryptoJS = require('crypto-js');
const { AEAD } = require('@oasisprotocol/deoxysii');
const aez = require('aez');

const bytes = (h) => Buffer.from(h === '-' ? '' : h, 'hex');
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
const out = [];
for (const line of lines) {
  const f = line.trim().split(/\s+/);
  if (f[0] === 'rabbit') {
    const n = Number(f[3]);
    const cfg = f[2] === '-' ? {} : { iv: CryptoJS.enc.Hex.parse(f[2]) };
    const zero = CryptoJS.enc.Hex.parse('00'.repeat(n));
    out.push(CryptoJS.Rabbit.encrypt(zero, CryptoJS.enc.Hex.parse(f[1]), cfg).ciphertext.toString());
  } else if (f[0] === 'deoxys') {
    const a = new AEAD(new Uint8Array(bytes(f[1])));
    out.push(Buffer.from(a.encrypt(bytes(f[2]), bytes(f[4]), bytes(f[3]))).toString('hex'));
  } else if (f[0] === 'aez') {
    out.push(aez.encrypt(bytes(f[1]), bytes(f[2]), [bytes(f[3])], 16, bytes(f[4])).toString('hex'));
  } else {
    process.stderr.write('unknown request ' + f[0] + '\n');
    process.exit(2);
  }
}
process.stdout.write(out.join('\n') + '\n');
