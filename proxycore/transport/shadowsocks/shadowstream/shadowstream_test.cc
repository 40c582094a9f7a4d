#include "proxycore/transport/shadowsocks/shadowstream/shadowstream.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::shadowstream {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * 7);
  return b;
}

// Every cipher: the IV of its size goes first on its own, data follows in
// writes of at most 32 KiB, and a reader with the same key gets the
// data back however the input is split. The IV chosen early is the one sent.
TEST(ShadowStream, Framing) {
  struct Case {
    const char* name;
    Result<CipherPtr> c;
    size_t iv;
  } cases[] = {
      {"rc4-md5", RC4MD5(Seq(16)), 16},
      {"aes-128-ctr", AESCTR(Seq(16)), 16},
      {"aes-256-ctr", AESCTR(Seq(32)), 16},
      {"aes-128-cfb", AESCFB(Seq(16)), 16},
      {"aes-192-cfb", AESCFB(Seq(24)), 16},
      {"chacha20", ChaCha20(Seq(32)), 8},
      {"chacha20-ietf", Chacha20IETF(Seq(32)), 12},
      {"xchacha20", Xchacha20(Seq(32)), 24},
  };
  asio::io_context io;
  for (auto& c : cases) {
    ASSERT_TRUE(c.c) << c.name;
    auto dst = std::make_shared<MemConn>(io.get_executor());
    auto w = NewConn(dst, *c.c);
    auto iv1 = w->ObtainWriteIV();
    auto iv2 = w->ObtainWriteIV();
    EXPECT_EQ(*iv1, *iv2);
    RunCo(io, [&]() -> asio::awaitable<void> {
      co_await w->Write(Seq(100));
      co_await w->Write(Seq(40000, 100));
    }());
    ASSERT_EQ(dst->writes.size(), 4u) << c.name;
    EXPECT_EQ(dst->writes[0], *iv1);
    EXPECT_EQ(dst->writes[0].size(), c.iv);
    EXPECT_EQ(dst->writes[1].size(), 100u);
    EXPECT_EQ(dst->writes[2].size(), 32768u);
    EXPECT_EQ(dst->writes[3].size(), 7232u);
    EXPECT_NE(Bytes(dst->writes[1].begin(), dst->writes[1].begin() + 16), Bytes(Seq(16)));

    auto src = std::make_shared<MemConn>(io.get_executor());
    src->input = dst->Written();
    src->read_limit = 333;
    auto r = NewConn(src, *c.c);
    Bytes got;
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes b(1000);
      for (;;) {
        auto n = co_await r->Read(b);
        if (!n) {
          EXPECT_TRUE(n.error().Is(ErrEOF));
          co_return;
        }
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
    }());
    Bytes want = Seq(100), more = Seq(40000, 100);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_EQ(AESCTR(Seq(15)).error().Message(), "crypto/aes: invalid key size 15");
  EXPECT_EQ(ChaCha20(Seq(16)).error().Message(), "key size error: need 32 bytes");
}

// RC4-MD5: one IV gives one key stream in both directions; another IV an
// unrelated one.
TEST(ShadowStream, RC4MD5KeyStreams) {
  auto c = RC4MD5(Seq(16));
  Bytes zero(64, 0), a(64), b(64), d(64);
  c->Encrypter(Seq(16, 1))->XorKeyStream(a.data(), zero.data(), 64);
  c->Decrypter(Seq(16, 1))->XorKeyStream(b.data(), zero.data(), 64);
  c->Encrypter(Seq(16, 2))->XorKeyStream(d.data(), zero.data(), 64);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, d);
}

TEST(ShadowStream, Datagrams) {
  auto c = *Xchacha20(Seq(32));
  Bytes buf(2048);
  auto pkt = Pack(buf, Seq(100), *c);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->size(), 124u);
  Bytes copy(pkt->begin(), pkt->end());
  auto pt = UnpackInplace(copy, *c);
  EXPECT_EQ(Bytes(pt->begin(), pt->end()), Seq(100));
  Bytes iv_only(24);
  EXPECT_EQ(UnpackInplace(iv_only, *c)->size(), 0u);
  EXPECT_TRUE(UnpackInplace(std::span(iv_only).first(23), *c).error().Is(ErrShortPacket));
  EXPECT_TRUE(Pack(std::span(buf).first(123), Seq(100), *c).error().Is(ErrShortBuffer));
}

}  // namespace
}  // namespace quarl::shadowstream
