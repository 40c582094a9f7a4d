// Seals with second implementations of the rarer AEAD ciphers for the
// crypto tests: @noble/ciphers (AES-GCM-SIV) and libsodium (AEGIS, whose tags
// there are 32 bytes). Reads lines "ALG KEY NONCE AD PLAINTEXT" (hex, "-" for
// empty) from the file named first, prints the sealed hex per line.
//
//   node aead_peer.mjs cases.txt NPM_CACHE_DIR
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [, , casesFile, cache] = process.argv;
const { gcmsiv } = await import(pathToFileURL(`${cache}/node_modules/@noble/ciphers/aes.js`).href);
const sodium = createRequire(`${cache}/node_modules/`)('libsodium-wrappers');
await sodium.ready;

const hex = (s) => (s === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, 'hex')));
const out = [];
for (const line of readFileSync(casesFile, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [alg, k, n, a, p] = line.trim().split(/\s+/);
  const [key, nonce, ad, pt] = [hex(k), hex(n), hex(a), hex(p)];
  let sealed;
  if (alg === 'gcmsiv') sealed = gcmsiv(key, nonce, ad).encrypt(pt);
  else if (alg === 'aegis128l') sealed = sodium.crypto_aead_aegis128l_encrypt(pt, ad, null, nonce, key);
  else if (alg === 'aegis256') sealed = sodium.crypto_aead_aegis256_encrypt(pt, ad, null, nonce, key);
  else throw new Error(`unknown algorithm ${alg}`);
  out.push(Buffer.from(sealed).toString('hex'));
}
process.stdout.write(out.join('\n') + '\n');
