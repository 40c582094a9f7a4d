// What all of the rarer AEAD ciphers must do alike, and the shared pieces
// under them (the AES round, GCM over any block cipher).
#include <gtest/gtest.h>

#include "proxycore/common/crypto/aes_round.h"
#include "proxycore/common/crypto/aez.h"
#include "proxycore/common/crypto/deoxys.h"
#include "proxycore/common/crypto/lea.h"
#include "proxycore/common/crypto/rabbit.h"
#include "proxycore/common/crypto/testing.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;
using Make = Result<AEADPtr> (*)(std::span<const uint8_t>);

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

struct Kind {
  const char* name;
  Make make;
  size_t key, nonce;
} const kKinds[] = {
    {"rabbit128-poly1305", NewRabbitPoly1305, 16, 8},
    {"deoxys-ii-256-128", NewDeoxysII256, 32, 15},
    {"aez-384", NewAEZ, 48, 12},
    {"lea-128-gcm", NewLEAGCM, 16, 12},
    {"lea-192-gcm", NewLEAGCM, 24, 12},
    {"lea-256-gcm", NewLEAGCM, 32, 12},
};

// Lengths around every block and mode boundary (AEZ changes form at 16 and
// 32 bytes, its core works on 32-byte pairs), with and without AD; sealing
// and opening in place give the same bytes; any change to ciphertext, tag,
// AD or nonce is refused and leaves no plaintext behind.
TEST(RareAEAD, SealOpenAndTamper) {
  const size_t sizes[] = {0,  1,  2,  15, 16, 17, 31,  32,   33,
                          47, 48, 49, 63, 64, 65, 100, 1000, 16383};
  for (const auto& k : kKinds) {
    auto a = k.make(Pattern(k.key, 1));
    ASSERT_TRUE(a) << k.name;
    EXPECT_EQ((*a)->NonceSize(), k.nonce) << k.name;
    for (size_t n : sizes) {
      for (size_t adn : {size_t{0}, size_t{5}, size_t{40}}) {
        SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(n) + " ad " +
                     std::to_string(adn));
        Bytes msg = Pattern(n, 3), ad = Pattern(adn, 9), nonce = Pattern(k.nonce, 5);
        Bytes sealed(n + 16);
        (*a)->Seal(sealed.data(), nonce, msg, ad);
        Bytes inplace = msg;
        inplace.resize(n + 16);
        (*a)->Seal(inplace.data(), nonce, std::span(inplace).first(n), ad);
        ASSERT_EQ(inplace, sealed);

        Bytes back(n, 0xee);
        ASSERT_TRUE((*a)->Open(back.data(), nonce, sealed, ad));
        EXPECT_EQ(back, msg);
        ASSERT_TRUE((*a)->Open(inplace.data(), nonce, inplace, ad));
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inplace.begin()));

        auto refused = [&](Bytes s, Bytes ad2, Bytes nonce2) {
          Bytes out(n, 0);
          return !(*a)->Open(out.data(), nonce2, s, ad2);
        };
        for (size_t pos : {size_t{0}, n / 2, n + 15}) {
          Bytes bad = sealed;
          bad[pos] ^= 0x01;
          EXPECT_TRUE(refused(bad, ad, nonce)) << "byte " << pos;
        }
        Bytes bad_ad = ad;
        bad_ad.push_back(0);
        EXPECT_TRUE(refused(sealed, bad_ad, nonce));
        Bytes bad_nonce = nonce;
        bad_nonce.back() ^= 0x80;
        EXPECT_TRUE(refused(sealed, ad, bad_nonce));
      }
    }
    Bytes out(1);
    EXPECT_FALSE((*a)->Open(out.data(), Pattern(k.nonce, 5), Bytes(15), {})) << k.name;
  }
}

// A plaintext does not shine through: other nonce, other key, other
// ciphertext.
TEST(RareAEAD, NonceAndKeyMatter) {
  for (const auto& k : kKinds) {
    auto a = k.make(Pattern(k.key, 1));
    auto b = k.make(Pattern(k.key, 2));
    Bytes msg(64, 0), x(80), y(80), z(80);
    (*a)->Seal(x.data(), Pattern(k.nonce, 5), msg, {});
    (*a)->Seal(y.data(), Pattern(k.nonce, 6), msg, {});
    (*b)->Seal(z.data(), Pattern(k.nonce, 5), msg, {});
    EXPECT_NE(x, y) << k.name;
    EXPECT_NE(x, z) << k.name;
    EXPECT_NE(Hex(std::span(x).first(64)), Hex(msg)) << k.name;
  }
}

TEST(RareAEAD, KeySizeErrors) {
  struct Case {
    Make make;
    size_t size;
    const char* want;
  } cases[] = {
      {NewRabbitPoly1305, 32, "key size error: need 16 bytes"},
      {NewDeoxysII256, 16, "key size error: need 32 bytes"},
      {NewAEZ, 32, "key size error: need 48 bytes"},
      {NewLEAGCM, 20, "crypto/lea: invalid key size 20"},
      {NewLEAGCM, 0, "crypto/lea: invalid key size 0"},
  };
  for (const auto& c : cases) {
    auto r = c.make(Bytes(c.size));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// FIPS-197 appendix B, round 1 of the AES-128 example, in both the AES-NI
// and the portable code; and the two agree on arbitrary states and keys.
TEST(AESRound, KnownRoundAndBothImplementations) {
  Bytes state = Unhex("193de3bea0f4e22b9ac68d2ae9f84808");
  internal::Block16 key[1];
  Bytes k = Unhex("a0fafe1788542cb123a339392a6c7605");
  std::memcpy(key[0], k.data(), 16);
  Bytes a = state, b = state;
  internal::AESRounds(a.data(), key, 1);
  internal::AESRoundsPortable(b.data(), key, 1);
  EXPECT_EQ(Hex(a), "a49c7ff2689f352b6b5bea43026a5049");
  EXPECT_EQ(Hex(b), "a49c7ff2689f352b6b5bea43026a5049");

  internal::Block16 keys[10];
  for (int round = 0; round < 10; ++round) {
    Bytes rk = Pattern(16, uint8_t(17 * round));
    std::memcpy(keys[round], rk.data(), 16);
  }
  for (int i = 0; i < 64; ++i) {
    Bytes x = Pattern(16, uint8_t(i * 31)), y = x;
    internal::AESRounds(x.data(), keys, 10);
    internal::AESRoundsPortable(y.data(), keys, 10);
    ASSERT_EQ(x, y) << i;
  }
}

// The GCM code over AES gives what AES-GCM gives, so over LEA it is GCM.
TEST(GCM, OverAESMatchesAESGCM) {
  struct AESOnly final : internal::Block128 {
    explicit AESOnly(std::span<const uint8_t> key) : aes(*AESBlock::New(key)) {}
    void Encrypt(uint8_t* out, const uint8_t* in) const override { aes.Encrypt(out, in); }
    AESBlock aes;
  };
  for (size_t keylen : {16, 32}) {
    Bytes key = Pattern(keylen, 4);
    auto ours = internal::NewGCM(std::make_unique<AESOnly>(key));
    auto ref = NewAESGCM(key);
    ASSERT_TRUE(ours && ref);
    for (size_t n : {0, 1, 16, 17, 100, 4097}) {
      Bytes msg = Pattern(n, 2), ad = Pattern(n % 23, 8), nonce = Pattern(12, 1);
      Bytes x(n + 16), y(n + 16);
      (*ours)->Seal(x.data(), nonce, msg, ad);
      (*ref)->Seal(y.data(), nonce, msg, ad);
      EXPECT_EQ(Hex(x), Hex(y)) << keylen << " " << n;
    }
  }
}

}  // namespace
}  // namespace quarl::crypto
