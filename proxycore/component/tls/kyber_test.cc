#include "proxycore/component/tls/kyber.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "proxycore/component/tls/crypto.h"

namespace quarl::tls {
namespace {

using crypto::Bytes;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string Sha256(std::span<const uint8_t> b) { return Hex(crypto::Hash(EVP_sha256(), b)); }

// The submission's known-answer generator: AES-256 CTR_DRBG without
// derivation function, seeded with 48 bytes (randombytes_init/randombytes).
class NistDrbg {
 public:
  explicit NistDrbg(std::span<const uint8_t> seed) { Update(seed); }
  void Fill(std::span<uint8_t> out) {
    size_t off = 0;
    while (off < out.size()) {
      uint8_t block[16];
      Increment();
      Encrypt(v_.data(), block);
      size_t n = std::min<size_t>(16, out.size() - off);
      std::copy_n(block, n, out.begin() + static_cast<std::ptrdiff_t>(off));
      off += n;
    }
    Update({});
  }

 private:
  void Increment() {
    for (int i = 15; i >= 0; --i) {
      if (++v_[static_cast<size_t>(i)] != 0) break;
    }
  }
  void Encrypt(const uint8_t* in, uint8_t* out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    EVP_EncryptUpdate(c, out, &n, in, 16);
    EVP_CIPHER_CTX_free(c);
  }
  void Update(std::span<const uint8_t> provided) {
    uint8_t temp[48];
    for (int i = 0; i < 3; ++i) {
      Increment();
      Encrypt(v_.data(), temp + 16 * i);
    }
    for (size_t i = 0; i < provided.size(); ++i) temp[i] ^= provided[i];
    std::copy_n(temp, 32, key_.begin());
    std::copy_n(temp + 32, 16, v_.begin());
  }
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> v_{};
};

struct Kat {
  const char* seed;
  const char* pk_sha256;
  const char* sk_sha256;
  const char* ct_sha256;
  const char* ss;
};
const Kat kKats[] = {
#include "proxycore/component/tls/kyber768_kat.inc"
};

// Every entry of the round-3 known-answer file: key generation, then
// encapsulation, then decapsulation, each fed from the entry's generator
// in the submission's order (key coins, rejection secret, encapsulation
// coins).
TEST(KyberTest, Round3KnownAnswers) {
  ASSERT_EQ(std::size(kKats), 100u);
  for (const Kat& k : kKats) {
    SCOPED_TRACE(k.seed);
    Bytes seed = FromHex(k.seed);
    NistDrbg rng(seed);
    std::array<uint8_t, 64> coins;
    rng.Fill(std::span(coins).first(32));
    rng.Fill(std::span(coins).subspan(32));
    auto kp = kyber::KeyGen(coins);
    EXPECT_EQ(Sha256(kp.ek), k.pk_sha256);
    EXPECT_EQ(Sha256(kp.dk), k.sk_sha256);
    std::array<uint8_t, 32> m;
    rng.Fill(m);
    auto enc = kyber::Encaps(kp.ek, m);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(Sha256(enc->second), k.ct_sha256);
    EXPECT_EQ(Hex(enc->first), k.ss);
    auto dec = kyber::Decaps(kp.dk, enc->second);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(Hex(*dec), k.ss);
  }
}

TEST(KyberTest, WrongInputs) {
  std::array<uint8_t, 64> coins{};
  crypto::Random(coins);
  auto kp = kyber::KeyGen(coins);
  std::array<uint8_t, 32> m{};
  auto enc = kyber::Encaps(kp.ek, m);
  ASSERT_TRUE(enc.has_value());
  // A changed ciphertext yields the rejection secret: another key, the same
  // one every time.
  Bytes ct = enc->second;
  ct[100] ^= 1;
  auto r1 = kyber::Decaps(kp.dk, ct), r2 = kyber::Decaps(kp.dk, ct);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_NE(*r1, enc->first);
  EXPECT_EQ(*r1, *r2);
  // Sizes, and a public key with a coefficient not below q.
  EXPECT_FALSE(kyber::Decaps(kp.dk, std::span(ct).first(1087)).has_value());
  EXPECT_FALSE(kyber::Decaps(std::span(kp.dk).first(2399), ct).has_value());
  EXPECT_FALSE(kyber::Encaps(std::span(kp.ek).first(1183), m).has_value());
  Bytes bad = kp.ek;
  bad[0] = 0xff;
  bad[1] |= 0x0f;  // first coefficient 4095
  EXPECT_FALSE(kyber::Encaps(bad, m).has_value());
}

// X25519Kyber768Draft00 as a server computes it: X25519 key then Kyber
// ciphertext; the secret is the X25519 secret then the Kyber secret.
TEST(KyberTest, X25519Kyber768Draft00KeyShare) {
  using namespace crypto;
  auto mine = NewKeyShare(kX25519Kyber768Draft00);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->pub.size(), 32u + 1184u);
  std::array<uint8_t, 32> coins{};
  Random(coins);
  auto enc = kyber::Encaps(std::span(mine->pub).subspan(32), coins);
  ASSERT_TRUE(enc.has_value());
  auto server = NewKeyShare(kX25519);
  auto x = SharedSecret(*server, std::span(mine->pub).first(32));
  ASSERT_TRUE(x.has_value());
  Bytes share = server->pub;
  share.insert(share.end(), enc->second.begin(), enc->second.end());
  ASSERT_EQ(share.size(), 1120u);
  auto secret = SharedSecret(*mine, share);
  ASSERT_TRUE(secret.has_value()) << secret.error().Message();
  Bytes want = *x;
  want.insert(want.end(), enc->first.begin(), enc->first.end());
  EXPECT_EQ(*secret, want);
  // The ML-KEM order (ciphertext first) does not give the secret; neither
  // does a wrong length or an all-zero X25519 key.
  Bytes swapped = enc->second;
  swapped.insert(swapped.end(), server->pub.begin(), server->pub.end());
  auto s2 = SharedSecret(*mine, swapped);
  EXPECT_TRUE(!s2 || *s2 != want);
  Bytes shorter(share.begin(), share.end() - 1);
  EXPECT_FALSE(SharedSecret(*mine, shorter).has_value());
  Bytes zero = share;
  std::fill_n(zero.begin(), 32, 0);
  EXPECT_FALSE(SharedSecret(*mine, zero).has_value());
}

}  // namespace
}  // namespace quarl::tls
