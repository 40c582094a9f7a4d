#include "proxycore/common/crypto/ascon.h"

#include <gtest/gtest.h>

#include "proxycore/common/crypto/aead_testing.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

struct Vector {
  bool a;  // Ascon-128a
  const char *ad, *pt, *sealed;
};
// Known answers of the submission (key and nonce 00 01 .. 0f).
const Vector kVectors[] = {
    {false, "", "", "e355159f292911f794cb1432a0103a8a"},
    {false, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
    {true, "", "", "7a834e6f09210957067b10fd831f0078"},
    {true, "00", "", "af3031b07b129ec84153373ddcaba528"},
    {false, "", "00", "bc18c3f4e39eca7222490d967c79bffc92"},
    {true, "", "00", "6e652b55bfdc8cad2ec43815b1666b1a3a"},
};

AEADPtr Make(bool a, const Bytes& key) {
  return std::move(*(a ? NewAscon128a(key) : NewAscon128(key)));
}

TEST(Ascon, KnownAnswers) {
  for (const auto& v : kVectors) {
    auto a = Make(v.a, Hex(kKey));
    EXPECT_EQ(a->NonceSize(), 16u);
    auto sealed = testing::Seal(*a, Hex(kKey), Hex(v.pt), Hex(v.ad));
    EXPECT_EQ(testing::ToHex(sealed), v.sealed) << v.a << " ad " << v.ad << " pt " << v.pt;
    testing::ExpectRoundTrip(*a, Hex(kKey), Hex(v.pt), Hex(v.ad), Hex(v.sealed));
  }
}

// Messages and associated data of every length around both rates open to
// what was sealed, and refuse changes.
TEST(Ascon, RoundTrips) {
  std::mt19937 rng(5);
  for (bool a : {false, true}) {
    auto key = testing::Random(rng, 16);
    auto c = Make(a, key);
    for (size_t len = 0; len <= 40; ++len) {
      auto nonce = testing::Random(rng, 16), pt = testing::Random(rng, len),
           ad = testing::Random(rng, (len * 7) % 35);
      testing::ExpectRoundTrip(*c, nonce, pt, ad, testing::Seal(*c, nonce, pt, ad));
    }
  }
}

TEST(Ascon, KeySizes) {
  for (size_t n : {0, 15, 17, 32}) {
    for (bool a : {false, true}) {
      auto r = a ? NewAscon128a(Bytes(n)) : NewAscon128(Bytes(n));
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error().Message(), "key size error: need 16 bytes");
    }
  }
}

}  // namespace
}  // namespace quarl::crypto
