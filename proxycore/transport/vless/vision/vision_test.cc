#include "proxycore/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/tls/testing.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vision {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

const utils::UUID kID = *utils::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");

// A stand-in for the outer TLS layer: reads and writes pass to `tls` (its
// records in the clear), the raw connection is `raw`, and the two pending
// buffers are given.
class FakeOuter final : public net::WrapperConn, public net::OuterLayer {
 public:
  FakeOuter(net::ConnPtr tls, net::ConnPtr raw) : WrapperConn(std::move(tls)), raw_(std::move(raw)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  net::ConnPtr RawConn() const override { return raw_; }
  size_t DrainDecrypted(std::span<uint8_t> b) override { return Take(decrypted, b); }
  size_t DrainUndecrypted(std::span<uint8_t> b) override { return Take(undecrypted, b); }
  uint16_t OuterVersion() const override { return version; }
  bool OuterHandshakeComplete() const override { return true; }

  Bytes decrypted, undecrypted;
  uint16_t version = 0x0304;

 private:
  static size_t Take(Bytes& from, std::span<uint8_t> b) {
    size_t n = std::min(b.size(), from.size());
    std::copy_n(from.begin(), n, b.begin());
    from.erase(from.begin(), from.begin() + static_cast<long>(n));
    return n;
  }
  net::ConnPtr raw_;
};

Bytes Block(bool with_id, uint8_t cmd, std::string_view content, size_t padding) {
  Bytes b;
  if (with_id) b.insert(b.end(), kID.bytes.begin(), kID.bytes.end());
  b.push_back(cmd);
  b.push_back(static_cast<uint8_t>(content.size() >> 8));
  b.push_back(static_cast<uint8_t>(content.size()));
  b.push_back(static_cast<uint8_t>(padding >> 8));
  b.push_back(static_cast<uint8_t>(padding));
  b.insert(b.end(), content.begin(), content.end());
  b.insert(b.end(), padding, 0xee);
  return b;
}

// A TLS 1.3 ServerHello record (32-byte session id) with `suite`.
Bytes ServerHello(uint16_t suite) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);  // session id
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);                                   // compression
  body.insert(body.end(), {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  Bytes hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
               static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

const Bytes kClientHello = {0x16, 0x03, 0x01, 0x00, 0x50, 0x01, 0x00, 0x00, 0x4c, 0x03, 0x03};
const Bytes kAppData = {0x17, 0x03, 0x03, 0x00, 0x03, 'a', 'b', 'c'};

struct Pair {
  asio::io_context io;
  std::shared_ptr<MemConn> tls = std::make_shared<MemConn>(io.get_executor());
  std::shared_ptr<MemConn> raw = std::make_shared<MemConn>(io.get_executor());
  std::shared_ptr<FakeOuter> outer = std::make_shared<FakeOuter>(tls, raw);
  std::shared_ptr<Conn> conn;
  Pair() {
    auto c = NewConn(outer, outer, kID);
    if (c) conn = std::dynamic_pointer_cast<Conn>(*c);
  }
};

TEST(Vision, Padding) {
  for (int i = 0; i < 50; ++i) {
    Bytes c100(100, 1), c900(900, 2);
    auto tls = ApplyPadding(c100, 0, std::nullopt, true);
    EXPECT_GE(tls.size(), 5u + 900);
    EXPECT_LT(tls.size(), 5u + 1400);
    auto plain = ApplyPadding(c100, 0, std::nullopt, false);
    EXPECT_LT(plain.size(), 5u + 100 + 256);
    EXPECT_EQ(ApplyPadding(c900, 1, kID, true).size(), 21u + 900);
  }
  auto b = ApplyPadding(Bytes{7, 8}, 2, kID, false);
  EXPECT_TRUE(std::equal(kID.bytes.begin(), kID.bytes.end(), b.begin()));
  EXPECT_EQ(b[16], 2);
  EXPECT_EQ(b[17], 0);
  EXPECT_EQ(b[18], 2);
  EXPECT_EQ(b[21], 7);
  EXPECT_EQ(b[22], 8);
}

TEST(Vision, Reshape) {
  auto sizes = [](std::span<const uint8_t> b) {
    std::vector<size_t> out;
    for (auto p : ReshapeBuffer(b)) out.push_back(p.size());
    return out;
  };
  Bytes zeros(20000, 0);
  EXPECT_EQ(sizes(zeros), (std::vector<size_t>{4096, 4096, 4096, 7712}));
  Bytes marked = zeros;
  std::copy(kAppData.begin(), kAppData.begin() + 3, marked.begin() + 5000);
  EXPECT_EQ(sizes(marked), (std::vector<size_t>{5000, 4096, 4096, 6808}));
  EXPECT_EQ(sizes(Bytes(8170, 0)), (std::vector<size_t>{8170}));
}

TEST(Vision, FilterServerHello) {
  struct Case {
    uint16_t suite;
    bool xtls;
  };
  for (auto [suite, xtls] : {Case{0x1301, true}, Case{0x1305, false}, Case{0x1234, false}}) {
    FilterState s;
    auto sh = ServerHello(suite);
    // Split: the first part holds the cipher but not the extension.
    FilterTLS(s, std::span(sh).first(79));
    EXPECT_TRUE(s.is_tls);
    EXPECT_EQ(s.cipher, suite);
    EXPECT_GT(s.remaining_server_hello, 0);
    EXPECT_GT(s.packets_to_filter, 0);
    FilterTLS(s, std::span(sh).subspan(79));
    EXPECT_EQ(s.enable_xtls, xtls);
    EXPECT_EQ(s.packets_to_filter, 0);
  }
}

// Reads: the first block must carry the user's id; block content comes out
// without headers or padding, a short buffer gets the rest on later reads;
// after a direct block the outer layer's decrypted bytes, then its
// undecrypted ones, then the raw connection.
TEST(Vision, ReadDirect) {
  Pair s;
  ASSERT_TRUE(s.conn);
  auto first = Block(true, 0, "hello world", 10);
  auto second = Block(false, 2, "abc", 3);
  s.tls->input = first;
  s.tls->input.insert(s.tls->input.end(), second.begin(), second.end());
  s.tls->read_limit = 7;
  s.outer->decrypted = {'D', 'E', 'C'};
  s.outer->undecrypted = {'U', 'N', 'D'};
  s.raw->input = {'R', 'A', 'W'};
  std::vector<std::string> got;
  RunCo(s.io, [&]() -> asio::awaitable<void> {
    for (size_t size : {4, 4, 4, 64, 2, 64, 64}) {
      Bytes buf(size);
      auto n = co_await s.conn->Read(buf);
      if (!n) {
        got.push_back(n.error().Message());
        break;
      }
      got.emplace_back(buf.begin(), buf.begin() + *n);
    }
  }());
  // The carrier hands out 7 bytes a read: "hello w" fills the side buffer.
  // The buffers of the outer layer fill a read together.
  EXPECT_EQ(got, (std::vector<std::string>{"hell", "o w", "orld", "abc", "DE", "CUND", "RAW"}));
  EXPECT_TRUE(s.conn->ReaderReplaceable());
  EXPECT_FALSE(s.conn->ReaderPossiblyReplaceable());
  EXPECT_EQ(s.conn->Upstream(), s.raw.get());
}

TEST(Vision, ReadErrors) {
  struct Case {
    Bytes input;
    std::string err;
  };
  Bytes other = Block(true, 0, "x", 0);
  other[0] ^= 1;
  const Case cases[] = {
      {other, "XTLS Vision server responded unknown UUID"},
      {Block(true, 5, "", 0), "XTLS Vision read unknown command: 5"},
  };
  for (const auto& c : cases) {
    Pair s;
    s.tls->input = c.input;
    RunCo(s.io, [&]() -> asio::awaitable<void> {
      Bytes buf(64);
      auto n = co_await s.conn->Read(buf);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error().Message(), c.err);
      }
    }());
  }
}

// Writes of an inner TLS 1.3 connection: the hello is padded long and
// carries the id; after a ServerHello with a usable suite, the first
// application-data record goes as a direct block and everything after it
// straight to the raw connection. With TLS_AES_128_CCM_8_SHA256 an end
// block instead, and the outer layer keeps carrying the bytes.
TEST(Vision, WriteDirectOrEnd) {
  for (uint16_t suite : {0x1301, 0x1305}) {
    SCOPED_TRACE(suite);
    Pair s;
    auto reply = Block(true, 0, "", 0);
    auto sh = ServerHello(suite);
    reply = Block(true, 0, std::string_view(reinterpret_cast<const char*>(sh.data()), sh.size()), 0);
    s.tls->input = reply;
    EXPECT_TRUE(s.conn->NeedHandshake());
    RunCo(s.io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await s.conn->Write(kClientHello));
      Bytes buf(4096);
      auto n = co_await s.conn->Read(buf);
      EXPECT_EQ(n.value_or(0), sh.size());
      EXPECT_TRUE(co_await s.conn->Write(kAppData));
      EXPECT_TRUE(co_await s.conn->Write(kAppData));
    }());
    EXPECT_FALSE(s.conn->NeedHandshake());
    ASSERT_GE(s.tls->writes.size(), 2u);
    const Bytes& hello = s.tls->writes[0];
    EXPECT_TRUE(std::equal(kID.bytes.begin(), kID.bytes.end(), hello.begin()));
    EXPECT_GE(hello.size(), 21u + 900);
    EXPECT_LT(hello.size(), 21u + 1400);
    const Bytes& app = s.tls->writes[1];
    EXPECT_EQ(app[0], suite == 0x1301 ? kCommandPaddingDirect : kCommandPaddingEnd);
    EXPECT_TRUE(std::equal(kAppData.begin(), kAppData.end(), app.begin() + 5));
    if (suite == 0x1301) {
      EXPECT_EQ(s.tls->writes.size(), 2u);
      ASSERT_EQ(s.raw->writes.size(), 1u);
      EXPECT_EQ(s.raw->writes[0], kAppData);
      EXPECT_TRUE(s.conn->WriterReplaceable());
      EXPECT_EQ(s.conn->Upstream(), s.raw.get());
    } else {
      ASSERT_EQ(s.tls->writes.size(), 3u);
      EXPECT_EQ(s.tls->writes[2], kAppData);
      EXPECT_TRUE(s.raw->writes.empty());
      EXPECT_FALSE(s.conn->WriterReplaceable());
      EXPECT_FALSE(s.conn->WriterPossiblyReplaceable());
    }
  }
}

// Traffic that is no TLS is padded while the filter looks, then ends with
// an end block and goes unpadded.
TEST(Vision, PlainTrafficEnds) {
  Pair s;
  Bytes data(100, 'p');
  RunCo(s.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(co_await s.conn->Write(data));
  }());
  size_t ends = 0, blocks = 0;
  for (size_t i = 0; i < s.tls->writes.size(); ++i) {
    const Bytes& w = s.tls->writes[i];
    if (w == data) continue;
    ++blocks;
    uint8_t cmd = w[i == 0 ? 16 : 0];
    size_t padding = w[i == 0 ? 19 : 3] << 8 | w[i == 0 ? 20 : 4];
    EXPECT_LT(padding, 256u);
    if (cmd == kCommandPaddingEnd) ++ends;
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_LT(blocks, 9u);
  EXPECT_EQ(s.tls->writes.back(), data);
  EXPECT_TRUE(s.raw->writes.empty());
}

// No outer layer, or an outer TLS that is not 1.3, is refused.
TEST(Vision, NeedsTLS13) {
  asio::io_context io;
  auto tls = std::make_shared<MemConn>(io.get_executor());
  auto none = NewConn(tls, tls, kID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  auto outer = std::make_shared<FakeOuter>(tls, tls);
  outer->version = 0x0303;
  auto old = NewConn(outer, outer, kID);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
}

// Both TLS engines hand over what they hold as an outer layer: the rest of
// a record already opened, then the bytes received behind it.
TEST(Vision, OuterLayerOfBothEngines) {
  auto cert = tls::testing::SelfSignedRSA(3);
  std::shared_ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(sctx.get(), cert.cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), cert.key.get());
  for (std::string fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    asio::io_context io;
    auto pair = net::testing::ConnPair(io);
    net::ConnPtr a = pair.first, b = pair.second;
    std::optional<Result<net::ConnPtr>> server;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { server = co_await tls::Server(b, sctx); },
        asio::detached);
    Bytes decrypted(64), undecrypted(64);
    size_t nd = 0, nu = 0;
    std::string first;
    net::OuterLayer* outer = nullptr;
    net::ConnPtr client;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto cfg = std::make_shared<ca::TLSConfig>();
      cfg->ServerName = "localhost";
      cfg->InsecureSkipVerify = true;
      if (fp.empty()) {
        auto c = co_await tls::Client(Background(), a, cfg);
        EXPECT_TRUE(c);
        if (!c) co_return;
        client = *c;
      } else {
        auto u = tls::UClient(a, tls::UConfig(cfg), tls::GetFingerprint(fp).first);
        EXPECT_TRUE(u);
        if (!u) co_return;
        EXPECT_TRUE(co_await (*u)->Handshake(Background()));
        client = *u;
      }
      for (int i = 0; i < 400 && !server; ++i) {
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(server && *server);
      if (!server || !*server) co_return;
      // A record, and raw bytes right behind it on the socket.
      const Bytes record = {'a', 'b', 'c', 'd', 'e', 'f'}, raw = {'R', 'A', 'W'};
      EXPECT_TRUE(co_await (**server)->Write(record));
      EXPECT_TRUE(co_await b->Write(raw));
      Bytes two(2);
      auto n = co_await client->Read(two);
      if (n) first.assign(two.begin(), two.begin() + *n);
      outer = dynamic_cast<net::OuterLayer*>(client.get());
      if (!outer) co_return;
      nd = outer->DrainDecrypted(decrypted);
      nu = outer->DrainUndecrypted(undecrypted);
    }());
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(first, "ab");
    EXPECT_EQ(std::string(decrypted.begin(), decrypted.begin() + nd), "cdef");
    EXPECT_EQ(std::string(undecrypted.begin(), undecrypted.begin() + nu), "RAW");
    EXPECT_EQ(outer->OuterVersion(), 0x0304);
    EXPECT_TRUE(outer->OuterHandshakeComplete());
    EXPECT_EQ(outer->RawConn(), a);
  }
}

// A long download before the switch: the TLS layer reads its carrier in
// larger pieces once the records pour in, so the raw bytes behind the last
// record may sit in its read buffer or still on the socket. Read up to the
// last record, the drains and the raw connection give every raw byte once
// and in order, with both engines.
TEST(Vision, OuterLayerHandsOverAfterBulkRecords) {
  auto cert = tls::testing::SelfSignedRSA(3);
  std::shared_ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(sctx.get(), cert.cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), cert.key.get());
  Bytes records(300000), raw(70000);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13 + 5);
  for (std::string fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    asio::io_context io;
    auto pair = net::testing::ConnPair(io);
    net::ConnPtr a = pair.first, b = pair.second;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await tls::Server(b, sctx);
          if (!s) co_return;
          // Records of several sizes, then the raw bytes right behind them.
          for (size_t off = 0, k = 1; off < records.size(); ++k) {
            size_t n = std::min(records.size() - off, (k % 5) * 7000 + 1);
            if (!co_await (*s)->Write(std::span(records).subspan(off, n))) co_return;
            off += n;
          }
          (void)co_await b->Write(raw);
        },
        asio::detached);
    Bytes got, after;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto cfg = std::make_shared<ca::TLSConfig>();
      cfg->ServerName = "localhost";
      cfg->InsecureSkipVerify = true;
      net::ConnPtr client;
      if (fp.empty()) {
        auto c = co_await tls::Client(Background(), a, cfg);
        EXPECT_TRUE(c);
        if (!c) co_return;
        client = *c;
      } else {
        auto u = tls::UClient(a, tls::UConfig(cfg), tls::GetFingerprint(fp).first);
        EXPECT_TRUE(u);
        if (!u) co_return;
        EXPECT_TRUE(co_await (*u)->Handshake(Background()));
        client = *u;
      }
      // As the relay does: a 32 KiB buffer, never past the last record.
      Bytes buf(32 * 1024);
      while (got.size() < records.size()) {
        size_t want = std::min(buf.size(), records.size() - got.size());
        auto n = co_await client->Read(std::span(buf).first(want));
        EXPECT_TRUE(n);
        if (!n) co_return;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      auto* outer = dynamic_cast<net::OuterLayer*>(client.get());
      EXPECT_NE(outer, nullptr);
      if (!outer) co_return;
      EXPECT_EQ(outer->DrainDecrypted(buf), 0u);
      for (size_t n; (n = outer->DrainUndecrypted(buf)) > 0;) {
        after.insert(after.end(), buf.begin(), buf.begin() + n);
      }
      while (after.size() < raw.size()) {
        auto n = co_await outer->RawConn()->Read(buf);
        EXPECT_TRUE(n);
        if (!n) co_return;
        after.insert(after.end(), buf.begin(), buf.begin() + *n);
      }
    }());
    EXPECT_TRUE(got == records);
    EXPECT_EQ(got.size(), records.size());
    EXPECT_TRUE(after == raw);
    EXPECT_EQ(after.size(), raw.size());
  }
}

}  // namespace
}  // namespace quarl::vision
