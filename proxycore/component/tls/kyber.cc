#include "proxycore/component/tls/kyber.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>

#include "proxycore/component/tls/mlkem_core.h"

namespace quarl::tls::kyber {

namespace {

namespace core = mlkem::internal;
constexpr size_t kPKE = core::kPKESecretKeySize;

// H = SHA3-256, G = SHA3-512, KDF = SHAKE256 (32 bytes) of the joined inputs.
void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in, uint8_t* out,
            size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto s : in) EVP_DigestUpdate(ctx, s.data(), s.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out, out_len);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

KeyPair KeyGen(std::span<const uint8_t, 64> coins) {
  uint8_t g[64];
  Digest(EVP_sha3_512(), {coins.first<32>()}, g, sizeof(g));
  KeyPair kp;
  kp.ek.resize(kPublicKeySize);
  kp.dk.resize(kSecretKeySize);
  core::PKEKeyGen(std::span<const uint8_t, 32>(g, 32), std::span<const uint8_t, 32>(g + 32, 32),
                  std::span<uint8_t, kPublicKeySize>(kp.ek.data(), kPublicKeySize),
                  std::span<uint8_t, kPKE>(kp.dk.data(), kPKE));
  // sk = s-hat || pk || H(pk) || z
  uint8_t* p = kp.dk.data() + kPKE;
  std::memcpy(p, kp.ek.data(), kPublicKeySize);
  Digest(EVP_sha3_256(), {kp.ek}, p + kPublicKeySize, 32);
  std::memcpy(p + kPublicKeySize + 32, coins.data() + 32, 32);
  OPENSSL_cleanse(g, sizeof(g));
  return kp;
}

Result<std::pair<std::array<uint8_t, 32>, std::vector<uint8_t>>> Encaps(
    std::span<const uint8_t> pk, std::span<const uint8_t, 32> coins) {
  if (!core::EncapsulationKeyValid(pk)) return Unexpected(Error("kyber: invalid public key"));
  // m = H(coins); (K-bar, r) = G(m || H(pk)); K = KDF(K-bar || H(c)).
  uint8_t buf[64], kr[64];
  Digest(EVP_sha3_256(), {coins}, buf, 32);
  Digest(EVP_sha3_256(), {pk}, buf + 32, 32);
  Digest(EVP_sha3_512(), {{buf, 64}}, kr, 64);
  auto c = core::PKEEncrypt(std::span<const uint8_t, kPublicKeySize>(pk.data(), kPublicKeySize),
                            std::span<const uint8_t, 32>(buf, 32),
                            std::span<const uint8_t, 32>(kr + 32, 32));
  Digest(EVP_sha3_256(), {c}, kr + 32, 32);
  std::array<uint8_t, 32> key;
  Digest(EVP_shake256(), {{kr, 64}}, key.data(), key.size());
  OPENSSL_cleanse(buf, sizeof(buf));
  OPENSSL_cleanse(kr, sizeof(kr));
  return std::pair{key, std::move(c)};
}

Result<std::array<uint8_t, 32>> Decaps(std::span<const uint8_t> sk, std::span<const uint8_t> ct) {
  if (sk.size() != kSecretKeySize || ct.size() != kCiphertextSize) {
    return Unexpected(Error("kyber: invalid size"));
  }
  auto pk = sk.subspan<kPKE, kPublicKeySize>();
  auto h = sk.subspan(kPKE + kPublicKeySize, 32);
  auto z = sk.subspan(kPKE + kPublicKeySize + 32, 32);
  std::span<const uint8_t, kCiphertextSize> c(ct.data(), kCiphertextSize);
  uint8_t buf[64], kr[64];
  auto m = core::PKEDecrypt(sk.first<kPKE>(), c);
  std::memcpy(buf, m.data(), 32);
  std::memcpy(buf + 32, h.data(), 32);
  Digest(EVP_sha3_512(), {{buf, 64}}, kr, 64);
  auto again = core::PKEEncrypt(pk, std::span<const uint8_t, 32>(buf, 32),
                                std::span<const uint8_t, 32>(kr + 32, 32));
  // Constant time: the comparison and the choice of K-bar or z.
  bool same = CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) == 0;
  uint8_t mask = static_cast<uint8_t>(-static_cast<int>(same));
  for (size_t i = 0; i < 32; ++i) kr[i] = static_cast<uint8_t>((kr[i] & mask) | (z[i] & ~mask));
  Digest(EVP_sha3_256(), {ct}, kr + 32, 32);
  std::array<uint8_t, 32> key;
  Digest(EVP_shake256(), {{kr, 64}}, key.data(), key.size());
  OPENSSL_cleanse(buf, sizeof(buf));
  OPENSSL_cleanse(kr, sizeof(kr));
  OPENSSL_cleanse(m.data(), m.size());
  return key;
}

}  // namespace quarl::tls::kyber
