#include "proxycore/transport/kcptun/crypt.h"

#include <gtest/gtest.h>

namespace quarl::kcptun {
namespace {

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(CryptTest, DefaultKeyDerivation) {
  EXPECT_EQ(ToHex(DeriveKey("it's a secrect")),
            "25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444");
}

TEST(CryptTest, EveryCipherRoundTripsAndRejectsAFlippedBit) {
  const auto key = DeriveKey("k");
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                        18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  for (const char* name : {"aes", "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish",
                           "twofish", "cast5", "3des", "tea", "xtea", "xor", "sm4", "none"}) {
    SCOPED_TRACE(name);
    auto c = NewPacketCrypt(name, key);
    ASSERT_TRUE(c);
    auto sealed = c->Seal(payload);
    EXPECT_EQ(sealed.size(), payload.size() + c->Overhead());
    auto d = NewPacketCrypt(name, key);  // a peer's own instance
    auto opened = d->Open(sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
    sealed.back() ^= 0x01;
    EXPECT_FALSE(d->Open(sealed));
    EXPECT_FALSE(d->Open(std::vector<uint8_t>(5)));
  }
  EXPECT_FALSE(NewPacketCrypt("rot13", key));
}

TEST(CryptTest, NoneKeepsTheHeaderAndNullHasNone) {
  const auto key = DeriveKey("k");
  const std::vector<uint8_t> payload = {0, 0, 0, 0, 0xf1, 0, 5, 0, 'a', 'b', 'c'};
  auto none = NewPacketCrypt("none", key)->Seal(payload);
  EXPECT_EQ(ToHex(std::span(none).subspan(16)), "21970bab00000000f1000500616263");
  EXPECT_EQ(NewPacketCrypt("null", key)->Seal(payload), payload);
}

}  // namespace
}  // namespace quarl::kcptun
