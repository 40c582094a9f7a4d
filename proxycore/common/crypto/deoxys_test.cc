#include <gtest/gtest.h>

#include "proxycore/common/crypto/deoxys.h"
#include "proxycore/common/crypto/testing.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// The submission's Deoxys-II-256-128 vectors (key 10..2f, nonce 20..2e):
// empty and one-block inputs, partial last blocks of AD and message.
TEST(DeoxysII, PublishedVectors) {
  struct Case {
    const char *ad, *msg, *sealed;
  } cases[] = {
      {"", "", "2b97bd77712f0cde975309959dfe1d7c"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       "54708ae5565a71f147bdb94d7ba3aed7"},
      {"f495c9c03d29989695d98ff5d430650125805c1e0576d06f26cbda42b1f82238b8", "",
       "3277689dc4208cc1ff59d15434a1baf1"},
      {"", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc192ce3aec3a4b72ff9eab71c2a9"
       "3492fa"},
      {"", "15cd77732f9d0c4c6e581ef400876ad9188c5b8850ebd38224da95d7cdc99f7acc",
       "e5ffd2abc5b459a73667756eda6443ede86c0883fc51dd75d22bb14992c684618c5fa78d57308f19d0252072ee"
       "39df5ecc"},
      {"000102030405060708090a0b0c0d0e0f",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "109f8a168b36dfade02628a9e129d5257f03cc7912aefa79729b67b186a2b08f6549f9bf10acba0a451dbb2484"
       "a60d90"},
      {"000102030405060708090a0b0c0d0e0f10",
       "422857fb165af0a35c03199fb895604dca9cea6d788954962c419e0d5c225c0327",
       "7d772203fa38be296d8d20d805163130c69aba8cb16ed845c2296c61a8f34b394e0b3f10e3933c78190b24b330"
       "08bf80e9"},
  };
  auto a = NewDeoxysII256(Seq(32, 0x10));
  ASSERT_TRUE(a);
  Bytes nonce = Seq(15, 0x20);
  testing::WithBothAESImplementations([&] {
    for (const auto& c : cases) {
      Bytes msg = Unhex(c.msg), ad = Unhex(c.ad), out(msg.size() + 16);
      (*a)->Seal(out.data(), nonce, msg, ad);
      EXPECT_EQ(Hex(out), c.sealed) << c.ad << " " << c.msg;
      Bytes back(msg.size());
      EXPECT_TRUE((*a)->Open(back.data(), nonce, out, ad));
      EXPECT_EQ(back, msg);
    }
  });
}

}  // namespace
}  // namespace quarl::crypto
