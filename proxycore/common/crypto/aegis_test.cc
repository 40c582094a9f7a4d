#include "proxycore/common/crypto/aegis.h"

#include <gtest/gtest.h>

#include "proxycore/common/crypto/aead_testing.h"
#include "tests/testing/require.h"

namespace quarl::crypto {
namespace {

using internal::AegisVariant;
using testing::Bytes;
using testing::Hex;

struct Vector {
  AegisVariant v;
  const char *key, *nonce, *ad, *pt, *ct, *tag;
};
constexpr const char* k128 = "10010000000000000000000000000000";
constexpr const char* n128 = "10000200000000000000000000000000";
constexpr const char* k256 = "1001000000000000000000000000000000000000000000000000000000000000";
constexpr const char* n256 = "1000020000000000000000000000000000000000000000000000000000000000";
constexpr const char* ad8 = "0001020304050607";
constexpr const char* ad42 =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
    "29";
constexpr const char* pt32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* pt40 =
    "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637";

// The published vectors with 128-bit tags: one block, no message, whole
// and partial blocks behind associated data, and partial blocks of both.
const Vector kVectors[] = {
    {AegisVariant::k128L, k128, n128, "", "00000000000000000000000000000000",
     "c1c0e58bd913006feba00f4b3cc3594e", "abe0ece80c24868a226a35d16bdae37a"},
    {AegisVariant::k128L, k128, n128, "", "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
    {AegisVariant::k128L, k128, n128, ad8, pt32,
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84",
     "cc6f3372f6aa1bb82388d695c3962d9a"},
    {AegisVariant::k128L, k128, n128, ad8, "000102030405060708090a0b0c0d",
     "79d94593d8c2119d7e8fd9b8fc77", "5c04b3dba849b2701effbe32c7f0fab7"},
    {AegisVariant::k128L, k128, n128, ad42, pt40,
     "b31052ad1cca4e291abcf2df3502e6bdb1bfd6db36798be3607b1f94d34478aa7ede7f7a990fec10",
     "7542a745733014f9474417b337399507"},
    {AegisVariant::k256, k256, n256, "", "00000000000000000000000000000000",
     "754fc3d8c973246dcc6d741412a4b236", "3fe91994768b332ed7f570a19ec5896e"},
    {AegisVariant::k256, k256, n256, "", "", "", "e3def978a0f054afd1e761d7553afba3"},
    {AegisVariant::k256, k256, n256, ad8, pt32,
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711",
     "8d86f91ee606e9ff26a01b64ccbdd91d"},
    {AegisVariant::k256, k256, n256, ad8, "000102030405060708090a0b0c0d",
     "f373079ed84b2709faee37358458", "c60b9c2d33ceb058f96e6dd03c215652"},
    {AegisVariant::k256, k256, n256, ad42, pt40,
     "57754a7d09963e7c787583a2e7b859bb24fa1e04d49fd550b2511a358e3bca252a9b1b8b30cc4a67",
     "ab8a7d53fd0e98d727accca94925e128"},
};

AEADPtr Make(AegisVariant v, const Bytes& key) {
  return std::move(*(v == AegisVariant::k128L ? NewAEGIS128L(key) : NewAEGIS256(key)));
}

// Both AES rounds give the published vectors; the AEAD seals and opens them,
// in place too, and refuses every change.
TEST(AEGIS, PublishedVectors) {
  for (bool portable : {false, true}) {
    for (const auto& v : kVectors) {
      auto key = Hex(v.key), nonce = Hex(v.nonce), ad = Hex(v.ad), pt = Hex(v.pt);
      Bytes out(pt.size()), tag(16);
      internal::AegisCrypt(v.v, portable, key.data(), nonce.data(), ad, pt, out.data(), tag.data(),
                           16, false);
      EXPECT_EQ(testing::ToHex(out), *v.ct ? v.ct : "-") << portable << " " << v.pt;
      EXPECT_EQ(testing::ToHex(tag), v.tag) << portable << " " << v.pt;
    }
  }
  for (const auto& v : kVectors) {
    auto a = Make(v.v, Hex(v.key));
    EXPECT_EQ(a->NonceSize(), Hex(v.key).size());
    auto sealed = Hex(std::string(v.ct) + v.tag);
    EXPECT_EQ(testing::Seal(*a, Hex(v.nonce), Hex(v.pt), Hex(v.ad)), sealed);
    testing::ExpectRoundTrip(*a, Hex(v.nonce), Hex(v.pt), Hex(v.ad), sealed);
  }
}

TEST(AEGIS, KeySizes) {
  for (size_t n : {0, 15, 17, 32}) {
    auto a = NewAEGIS128L(Bytes(n));
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().Message(), "key size error: need 16 bytes");
  }
  for (size_t n : {0, 16, 31, 33}) {
    auto a = NewAEGIS256(Bytes(n));
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().Message(), "key size error: need 32 bytes");
  }
}

// Random inputs of lengths around the block sizes seal as libsodium's AEGIS
// does (with its 256-bit tags), on both rounds; the hardware and portable
// rounds agree on 128-bit tags as well.
TEST(AEGIS, MatchesSecondImplementation) {
  std::mt19937 rng(3);
  struct Case {
    AegisVariant v;
    Bytes key, nonce, ad, pt;
  };
  std::vector<Case> cases;
  std::vector<std::string> lines;
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000, 4096}) {
    for (auto v : {AegisVariant::k128L, AegisVariant::k256}) {
      size_t ks = v == AegisVariant::k128L ? 16 : 32;
      Case c{v, testing::Random(rng, ks), testing::Random(rng, ks),
             testing::Random(rng, rng() % 70), testing::Random(rng, len)};
      lines.push_back(std::string(v == AegisVariant::k128L ? "aegis128l " : "aegis256 ") +
                      testing::ToHex(c.key) + " " + testing::ToHex(c.nonce) + " " +
                      testing::ToHex(c.ad) + " " + testing::ToHex(c.pt));
      cases.push_back(std::move(c));
    }
  }
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    std::string sealed[2], short_tag[2];
    for (bool portable : {false, true}) {
      Bytes out(c.pt.size()), tag(32);
      internal::AegisCrypt(c.v, portable, c.key.data(), c.nonce.data(), c.ad, c.pt, out.data(),
                           tag.data(), 32, false);
      out.insert(out.end(), tag.begin(), tag.end());
      sealed[portable] = testing::ToHex(out);
      internal::AegisCrypt(c.v, portable, c.key.data(), c.nonce.data(), c.ad, c.pt, out.data(),
                           tag.data(), 16, false);
      short_tag[portable] = testing::ToHex(std::span(tag).first(16));
    }
    EXPECT_EQ(short_tag[0], short_tag[1]);
    EXPECT_EQ(sealed[0], sealed[1]);
    ours.push_back(sealed[0]);
  }
  std::string missing;
  auto theirs = testing::SealWithPeer(lines, missing);
  if (!missing.empty()) QUARL_SKIP_OR_FAIL() << missing;
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i];
}

}  // namespace
}  // namespace quarl::crypto
