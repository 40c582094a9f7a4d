#include "proxycore/common/crypto/gcmsiv.h"

#include <gtest/gtest.h>

#include "proxycore/common/crypto/aead_testing.h"
#include "tests/testing/require.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;

struct Vector {
  const char *key, *nonce, *ad, *pt, *sealed;
};
// The published vectors of the construction: both key sizes, messages of
// partial and several blocks, associated data, and the two whose counters
// wrap around 2^32.
const Vector kVectors[] = {
    {"01000000000000000000000000000000", "030000000000000000000000", "", "",
     "dc20e2d83f25705bb49e439eca56de25"},
    {"01000000000000000000000000000000", "030000000000000000000000", "", "0100000000000000",
     "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
    {"01000000000000000000000000000000", "030000000000000000000000", "", "010000000000000000000000",
     "7323ea61d05932260047d942a4978db357391a0bc4fdec8b0d106639"},
    {"01000000000000000000000000000000", "030000000000000000000000", "",
     "010000000000000000000000000000000200000000000000000000000000000003000000000000000000000000000"
     "000",
     "3fd24ce1f5a67b75bf2351f181a475c7b800a5b4d3dcf70106b1eea82fa1d64df42bf7226122fa92e17a40eeaac12"
     "0"
     "1b5e6e311dbf395d35b0fe39c2714388f8"},
    {"01000000000000000000000000000000", "030000000000000000000000", "01", "0200000000000000",
     "1e6daba35669f4273b0a1a2560969cdf790d99759abd1508"},
    {"01000000000000000000000000000000", "030000000000000000000000", "010000000000000000000000",
     "03000000", "65cf9702c309bee6531ff6ac44ee8ea5620d51de"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "01",
     "020000000000000000000000000000000300000000000000000000000000000004000000000000000000000000000"
     "000",
     "c67a1f0f567a5198aa1fcc8e3f21314336f7f51ca8b1af61feac35a86416fa47fbca3b5f749cdf564527f2314f42f"
     "e25"
     "03332742b228c647173616cfd44c54eb"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000"
     "000"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
};

// Both POLYVAL implementations give the published vectors, seal and open
// them, in place too, and refuse every change.
TEST(AESGCMSIV, PublishedVectors) {
  for (bool portable : {false, true}) {
    for (const auto& v : kVectors) {
      auto key = Hex(v.key);
      auto a = portable ? internal::NewAESGCMSIVPortable(key) : NewAESGCMSIV(key);
      ASSERT_TRUE(a);
      EXPECT_EQ((*a)->NonceSize(), 12u);
      auto nonce = Hex(v.nonce), ad = Hex(v.ad), pt = Hex(v.pt);
      auto sealed = testing::Seal(**a, nonce, pt, ad);
      EXPECT_EQ(testing::ToHex(sealed), v.sealed) << "portable " << portable << " pt " << v.pt;
      testing::ExpectRoundTrip(**a, nonce, pt, ad, Hex(v.sealed));
    }
  }
}

TEST(AESGCMSIV, Polyval) {
  auto h = Hex("25629347589242761d31f826ba4b757b");
  auto x = Hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  for (bool portable : {false, true}) {
    uint8_t s[16] = {};
    internal::Polyval(h.data(), s, x, portable);
    EXPECT_EQ(testing::ToHex(s), "f7a3b47b846119fae5b7866cf5e5b77e") << portable;
  }
  // The hardware path folds four blocks at a time: it agrees with the
  // portable one for every count around that, from a non-zero start.
  std::mt19937 rng(7);
  for (size_t blocks = 0; blocks <= 9; ++blocks) {
    auto data = testing::Random(rng, 16 * blocks), start = testing::Random(rng, 16);
    Bytes a = start, b = start;
    internal::Polyval(h.data(), a.data(), data, false);
    internal::Polyval(h.data(), b.data(), data, true);
    EXPECT_EQ(a, b) << blocks;
  }
}

TEST(AESGCMSIV, KeySizes) {
  for (size_t n : {0, 15, 24, 33}) {
    auto a = NewAESGCMSIV(Bytes(n));
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().Message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

// Random keys, nonces, associated data and lengths around the block and
// batch boundaries seal as @noble/ciphers does.
TEST(AESGCMSIV, MatchesSecondImplementation) {
  std::mt19937 rng(1);
  std::vector<std::string> lines;
  std::vector<Bytes> ours;
  for (size_t len : {0, 1, 15, 16, 17, 31, 64, 255, 1023, 1024, 1025, 4000}) {
    for (size_t key : {16, 32}) {
      auto k = testing::Random(rng, key), n = testing::Random(rng, 12),
           ad = testing::Random(rng, rng() % 40), pt = testing::Random(rng, len);
      auto a = NewAESGCMSIV(k);
      ours.push_back(testing::Seal(**a, n, pt, ad));
      lines.push_back("gcmsiv " + testing::ToHex(k) + " " + testing::ToHex(n) + " " +
                      testing::ToHex(ad) + " " + testing::ToHex(pt));
    }
  }
  std::string missing;
  auto theirs = testing::SealWithPeer(lines, missing);
  if (!missing.empty()) QUARL_SKIP_OR_FAIL() << missing;
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(testing::ToHex(ours[i]), theirs[i]) << lines[i];
}

}  // namespace
}  // namespace quarl::crypto
