#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using testing::MemConn;

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * 7);
  return b;
}

CipherPtr Gcm(size_t key = 16) { return *AESGCM(Seq(key)); }

// Reads everything the peer wrote through a fresh reader, chunk by chunk,
// with a buffer of `bufsize`; stops at the first error and returns it.
std::pair<Bytes, std::optional<Error>> ReadAll(asio::io_context& io, CipherPtr c, Bytes wire,
                                               size_t bufsize, size_t read_limit = SIZE_MAX) {
  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = std::move(wire);
  src->read_limit = read_limit;
  auto conn = NewConn(src, c);
  Bytes got;
  std::optional<Error> err;
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(bufsize);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        err = n.error();
        co_return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  }());
  return {got, err};
}

// Writes: chunks of at most 16383 bytes, up to four of them in one carrier
// write, the salt in front of the first write's; an empty write is the
// 18-byte zero-length marker. The reader gets the data back, "zero chunk" at the
// marker, and can go on afterwards.
TEST(ShadowAEAD, StreamFraming) {
  asio::io_context io;
  auto c = Gcm();
  auto dst = std::make_shared<MemConn>(io.get_executor());
  auto conn = NewConn(dst, c);
  auto data = Seq(20000);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto n = co_await conn->Write(data);
    EXPECT_EQ(*n, 20000u);
    auto z = co_await conn->Write({});
    EXPECT_EQ(*z, 0u);
    co_await conn->Write(Seq(5));
  }());
  ASSERT_EQ(dst->writes.size(), 3u);
  EXPECT_EQ(dst->writes[0].size(), 16u + (18 + 16383 + 16) + (18 + 3617 + 16));
  EXPECT_EQ(dst->writes[1].size(), 18u);
  for (size_t bufsize : {size_t(10), size_t(16 + 16383), size_t(65536)}) {
    // Splitting the input into 7-byte reads must not change the result.
    auto [got, err] = ReadAll(io, c, dst->Written(), bufsize, 7);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrZeroChunk)) << err->Message();
    EXPECT_EQ(got, data) << bufsize;
  }
  // After the marker the same stream reads on.
  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = dst->Written();
  auto rd = NewConn(src, c);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(65536);
    size_t total = 0;
    while (total < 20000) total += *co_await rd->Read(buf);
    auto z = co_await rd->Read(buf);
    EXPECT_TRUE(!z && z.error().Is(ErrZeroChunk));
    auto n = co_await rd->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), Seq(5));
    auto e = co_await rd->Read(buf);
    EXPECT_TRUE(!e && e.error().Is(ErrEOF));
  }());
}

// Bytes sealed for the carrier by a relay and bytes written go on the same
// stream: the salt leads whichever comes first, the chunks keep their
// order and sizes, and a reader gets everything back in order.
TEST(ShadowAEAD, SealedForTheCarrierMixesWithWrites) {
  asio::io_context io;
  auto c = Gcm(32);
  for (bool sealed_first : {true, false}) {
    auto dst = std::make_shared<MemConn>(io.get_executor());
    auto conn = NewConn(dst, c);
    const Bytes a = Seq(40000, 1), b = Seq(300, 2), d = Seq(16383, 3);
    Bytes out;
    RunCo(io, [&]() -> asio::awaitable<void> {
      if (sealed_first) {
        EXPECT_TRUE(conn->SealForCarrier(a, out));
        co_await dst->Write(out);
        co_await conn->Write(b);
      } else {
        co_await conn->Write(b);
        EXPECT_TRUE(conn->SealForCarrier(a, out));
        co_await dst->Write(out);
      }
      out.assign(5, 0xEE);  // what the buffer held before is replaced
      EXPECT_TRUE(conn->SealForCarrier(d, out));
      co_await dst->Write(out);
    }());
    EXPECT_EQ(conn->Carrier(), dst.get());
    EXPECT_EQ(out.size(), 18u + 16383 + 16);
    const size_t salt = 32, first = sealed_first ? a.size() : b.size();
    const size_t chunks = (first + 16382) / 16383;
    EXPECT_EQ(dst->writes[0].size(), salt + first + chunks * 34);
    auto [got, err] = ReadAll(io, c, dst->Written(), 65536);
    EXPECT_TRUE(err && err->Is(ErrEOF));
    Bytes want = sealed_first ? a : b;
    const Bytes& second = sealed_first ? b : a;
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), d.begin(), d.end());
    EXPECT_EQ(got, want) << sealed_first;
  }
}

// Chunks that arrive together come from one carrier read, yet each Read
// hands out one chunk only: a chunk may be a message (Snell's datagrams).
TEST(ShadowAEAD, ChunksArrivingTogetherStayApart) {
  asio::io_context io;
  auto c = Gcm();
  auto dst = std::make_shared<MemConn>(io.get_executor());
  auto w = NewConn(dst, c);
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await w->Write(Seq(100));
    co_await w->Write(Seq(16383, 1));
    co_await w->Write(Seq(7, 2));
    co_await w->Write({});
  }());
  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = dst->Written();
  auto r = NewConn(src, c);
  const std::vector<Bytes> chunks = {Seq(100), Seq(16383, 1), Seq(7, 2)};
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(65536);
    for (const auto& want : chunks) {
      auto n = co_await r->Read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        co_return;
      }
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), want);
    }
    auto z = co_await r->Read(buf);
    EXPECT_TRUE(!z && z.error().Is(ErrZeroChunk));
  }());
  EXPECT_EQ(src->reads, 2);  // the salt, then all four chunks
}

// In stream mode one Read takes every whole chunk that has arrived and fits
// (two full chunks fill a relay's 32 KiB buffer), never waiting for more;
// the marker still ends the data before it. A chunk that fails
// authentication costs the chunks from it on, each later read fails too.
TEST(ShadowAEAD, StreamModeTakesArrivedChunks) {
  asio::io_context io;
  auto c = Gcm();
  auto dst = std::make_shared<MemConn>(io.get_executor());
  auto w = NewConn(dst, c);
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await w->Write(Seq(16383));
    co_await w->Write(Seq(16383, 1));
    co_await w->Write(Seq(100, 2));
    co_await w->Write({});
    co_await w->Write(Seq(7, 3));
  }());
  const auto wire = dst->Written();
  Bytes all = Seq(16383);
  for (auto& p : {Seq(16383, 1), Seq(100, 2)}) all.insert(all.end(), p.begin(), p.end());
  const auto tail = Seq(7, 3);
  constexpr long kZero = -1, kAuth = -2, kEOF = -3;
  auto run = [&](const Bytes& in, size_t read_limit) {
    auto src = std::make_shared<MemConn>(io.get_executor());
    src->input = in;
    src->read_limit = read_limit;
    auto r = NewConn(src, c, ReadMode::kStream);
    std::vector<long> seen;
    Bytes got;
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(32 * 1024);
      while (seen.size() < 8) {
        auto n = co_await r->Read(buf);
        if (n) {
          seen.push_back(long(*n));
          got.insert(got.end(), buf.begin(), buf.begin() + *n);
          continue;
        }
        seen.push_back(n.error().Is(ErrZeroChunk)            ? kZero
                       : n.error().Is(crypto::ErrOpenFailed) ? kAuth
                       : n.error().Is(ErrEOF)                ? kEOF
                                                             : -100);
        if (seen.back() == kEOF ||
            (seen.size() > 1 && seen.back() == kAuth && seen[seen.size() - 2] == kAuth)) {
          co_return;
        }
      }
    }());
    return std::pair{seen, got};
  };
  struct Case {
    size_t read_limit;
    std::vector<long> seen;
  };
  for (const auto& tc : {Case{SIZE_MAX, {32766, 100, kZero, 7, kEOF}},
                         Case{1000, {16383, 16383, 100, kZero, 7, kEOF}}}) {
    auto [seen, got] = run(wire, tc.read_limit);
    EXPECT_EQ(seen, tc.seen) << tc.read_limit;
    Bytes want = all;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want) << tc.read_limit;
  }
  auto bad = wire;
  bad[16 + 16417 + 18 + 5] ^= 1;  // inside the second chunk's payload
  auto [seen, got] = run(bad, SIZE_MAX);
  EXPECT_EQ(seen, (std::vector<long>{16383, kAuth, kAuth}));
  EXPECT_EQ(got, Seq(16383));

  // A write larger than 32 chunks leaves in more carrier writes.
  dst->writes.clear();
  RunCo(io, [&]() -> asio::awaitable<void> { co_await w->Write(Seq(32 * 16383 + 1)); }());
  ASSERT_EQ(dst->writes.size(), 2u);
  EXPECT_EQ(dst->writes[0].size(), 32u * (18 + 16383 + 16));
  EXPECT_EQ(dst->writes[1].size(), 18u + 1 + 16);
}

// A small read takes part of a chunk and keeps the rest; the salt follows
// the key size (at least 16).
TEST(ShadowAEAD, PartialReadsAndSaltSizes) {
  asio::io_context io;
  for (size_t key : {16u, 24u, 32u}) EXPECT_EQ(Gcm(key)->SaltSize(), key);
  auto c = Gcm(32);
  auto dst = std::make_shared<MemConn>(io.get_executor());
  auto w = NewConn(dst, c);
  RunCo(io, [&]() -> asio::awaitable<void> { co_await w->Write(Seq(25)); }());
  ASSERT_EQ(dst->writes.size(), 1u);
  EXPECT_EQ(dst->writes[0].size(), 32u + 18 + 25 + 16);
  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = dst->Written();
  auto r = NewConn(src, c);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes b(10);
    EXPECT_EQ(*co_await r->Read(b), 10u);
    auto want = Seq(25);
    EXPECT_EQ(b, Bytes(want.begin(), want.begin() + 10));
    EXPECT_EQ(*co_await r->Read(b), 10u);
    EXPECT_EQ(*co_await r->Read(b), 5u);
  }());
}

// Hand-made chunks: the top two bits of the length are ignored (0x4001 is
// one byte); a flipped bit fails authentication; a stream cut inside a
// chunk is an unexpected end.
TEST(ShadowAEAD, ReaderEdges) {
  asio::io_context io;
  auto c = Gcm();
  Bytes salt(16, 9);
  auto seal = [&](std::vector<Bytes> parts) {
    auto a = *c->Encrypter(salt);
    Bytes nonce(12, 0), wire = salt;
    for (auto& p : parts) {
      Bytes out(p.size() + 16);
      a->Seal(out.data(), nonce, p);
      Increment(nonce);
      wire.insert(wire.end(), out.begin(), out.end());
    }
    return wire;
  };
  auto wire = seal({{0x40, 0x01}, {'x'}});
  auto [got, err] = ReadAll(io, c, wire, 100);
  EXPECT_EQ(got, Bytes{'x'});
  EXPECT_TRUE(err && err->Is(ErrEOF));

  auto bad = wire;
  bad[16 + 5] ^= 0x80;
  auto [g2, e2] = ReadAll(io, c, bad, 100);
  EXPECT_TRUE(g2.empty());
  EXPECT_EQ(e2->Message(), crypto::kOpenFailed);

  auto cut = wire;
  cut.resize(cut.size() - 3);
  auto [g3, e3] = ReadAll(io, c, cut, 100);
  EXPECT_TRUE(e3 && e3->Is(ErrUnexpectedEOF)) << e3->Message();
}

// ReadFrom seals what the source delivers, the salt in front of the first
// chunk; a source read that brings no bytes sends nothing, so the peer reads
// the data and then a clean end. A source that ends at once still gets the
// salt out.
TEST(ShadowAEAD, ReadFromSkipsEmptyReads) {
  asio::io_context io;
  auto c = Gcm();
  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = Seq(100);
  src->read_limit = 40;
  src->empty_reads = 2;
  auto dst = std::make_shared<MemConn>(io.get_executor());
  auto conn = NewConn(dst, c);
  auto n = RunCo(io, conn->ReadFrom(*src));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  ASSERT_EQ(dst->writes.size(), 3u);  // three chunks, the first behind the salt
  EXPECT_EQ(dst->writes[0].size(), 16u + 18 + 40 + 16);
  auto [got, err] = ReadAll(io, c, dst->Written(), 100);
  EXPECT_EQ(got, Seq(100));
  EXPECT_TRUE(err && err->Is(ErrEOF)) << err->Message();

  auto none = std::make_shared<MemConn>(io.get_executor());
  auto out = std::make_shared<MemConn>(io.get_executor());
  auto ended = RunCo(io, NewConn(out, c)->ReadFrom(*none));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0u);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0].size(), 16u);
}

TEST(ShadowAEAD, Datagrams) {
  auto c = Gcm(32);
  Bytes buf(2048), out(2048);
  auto pkt = Pack(buf, Seq(100), *c);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->size(), 32u + 100 + 16);
  auto pt = Unpack(out, *pkt, *c);
  ASSERT_TRUE(pt);
  EXPECT_EQ(Bytes(pt->begin(), pt->end()), Seq(100));
  // In place, behind the salt.
  Bytes copy(pkt->begin(), pkt->end());
  auto inplace = Unpack(std::span(copy).subspan(32), copy, *c);
  EXPECT_EQ(Bytes(inplace->begin(), inplace->end()), Seq(100));

  auto empty = Pack(buf, {}, *c);
  EXPECT_EQ(empty->size(), 48u);
  EXPECT_EQ(Unpack(out, *empty, *c)->size(), 0u);
  EXPECT_TRUE(Unpack(out, empty->first(47), *c).error().Is(ErrShortPacket));
  EXPECT_TRUE(Unpack(out, empty->first(10), *c).error().Is(ErrShortPacket));
  EXPECT_TRUE(Unpack(std::span(out).first(99), *pkt, *c).error().Is(ErrShortBuffer));
  EXPECT_TRUE(Pack(std::span(buf).first(147), Seq(100), *c).error().Is(ErrShortBuffer));
}

}  // namespace
}  // namespace quarl::shadowaead
