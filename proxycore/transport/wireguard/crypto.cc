#include "proxycore/transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace quarl::wireguard {
namespace {

const EVP_MD* Blake2s() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) throw std::runtime_error("OpenSSL has no BLAKE2S-256");
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("OpenSSL has no BLAKE2SMAC");
  return mac;
}

void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
  return n;
}

}  // namespace

Key Hash(std::initializer_list<Bytes> parts) {
  Key out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, Blake2s(), nullptr);
  for (Bytes p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac KeyedMac(Bytes key, Bytes data) {
  Mac out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  if (!data.empty()) EVP_MAC_update(ctx, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(Bytes key, Bytes data) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    Key h = Hash({key});
    std::memcpy(k.data(), h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlock> ipad, opad;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Key inner = Hash({ipad, data});
  Key out = Hash({opad, inner});
  Wipe(k);
  Wipe(ipad);
  Wipe(opad);
  Wipe(inner);
  return out;
}

void Kdf(const Key& ck, Bytes x, std::span<Key> out) {
  Key t0 = Hmac(ck, x);
  std::array<uint8_t, 33> buf;
  size_t len = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    buf[len] = uint8_t(i + 1);
    out[i] = Hmac(t0, Bytes(buf.data(), len + 1));
    std::memcpy(buf.data(), out[i].data(), 32);
    len = 32;
  }
  Wipe(t0);
  Wipe(buf);
}

bool Dh(const Key& priv, const Key& pub, Key& out) {
  InitSodium();
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

Key PublicKey(const Key& priv) {
  InitSodium();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Key GeneratePrivateKey() {
  InitSodium();
  Key k;
  randombytes_buf(k.data(), k.size());
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

void Seal(const Key& key, uint64_t counter, Bytes pt, Bytes ad, std::span<uint8_t> out) {
  InitSodium();
  auto nonce = Nonce(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + pt.size(), nullptr,
                                                     pt.data(), pt.size(), ad.data(), ad.size(),
                                                     nullptr, nonce.data(), key.data());
}

bool Open(const Key& key, uint64_t counter, Bytes ct, Bytes ad, std::span<uint8_t> out) {
  if (ct.size() < kTagSize) return false;
  InitSodium();
  auto nonce = Nonce(counter);
  size_t n = ct.size() - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ct.data(), n,
                                                            ct.data() + n, ad.data(), ad.size(),
                                                            nonce.data(), key.data()) == 0;
}

void XSeal(const Key& key, Bytes nonce24, Bytes pt, Bytes ad, std::span<uint8_t> out) {
  InitSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + pt.size(), nullptr,
                                                      pt.data(), pt.size(), ad.data(), ad.size(),
                                                      nullptr, nonce24.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce24, Bytes ct, Bytes ad, std::span<uint8_t> out) {
  if (ct.size() < kTagSize) return false;
  InitSodium();
  size_t n = ct.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ct.data(), n,
                                                             ct.data() + n, ad.data(), ad.size(),
                                                             nonce24.data(), key.data()) == 0;
}

bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

}  // namespace quarl::wireguard
