#include "proxycore/transport/snell/snell.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/snell/pool.h"
#include "proxycore/transport/snell/testing.h"
#include "tests/testing/require.h"

namespace quarl::snell {
namespace {

using net::testing::RunCo;
using shadowaead::testing::MemConn;

const std::string kPSK = "snell-test-psk";

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The per-salt keys match Debian's argon2 tool (Argon2id, 3 passes, 8 KiB,
// one lane): ChaCha20-Poly1305 with all 32 bytes for version 1, AES-128-GCM
// with the first 16 for versions 2 and 3.
TEST(SnellCipher, KeysMatchTheArgon2Tool) {
  FILE* f = popen("printf %s 'test-psk' | argon2 0123456789abcdef -id -t 3 -k 8 -p 1 -l 32 -r 2>/dev/null", "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  bool got = fgets(line, sizeof line, f) != nullptr;
  pclose(f);
  if (!got) QUARL_SKIP_OR_FAIL() << "argon2 is not installed";
  std::vector<uint8_t> key;
  for (size_t i = 0; i + 1 < 64 + 1 && std::isxdigit(line[i]) && std::isxdigit(line[i + 1]); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(std::string(line + i, 2), nullptr, 16)));
  }
  ASSERT_EQ(key.size(), 32u);
  std::string psk = "test-psk", salt = "0123456789abcdef";
  auto span = [](const std::string& t) {
    return std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  for (int version : {1, 3}) {
    auto ours = snell::NewCipher(span(psk), version)->Encrypter(span(salt));
    ASSERT_TRUE(ours) << ours.error().Message();
    auto want = version == 1 ? crypto::NewChaCha20Poly1305(key)
                             : crypto::NewAESGCM(std::span(key).first(16));
    ASSERT_TRUE(want);
    std::vector<uint8_t> nonce((*ours)->NonceSize(), 7), msg = {1, 2, 3, 4, 5};
    std::vector<uint8_t> a(msg.size() + 16), b(msg.size() + 16);
    (*ours)->Seal(a.data(), nonce, msg);
    (*want)->Seal(b.data(), nonce, msg);
    EXPECT_EQ(a, b) << "version " << version;
  }
}

TEST(SnellHeader, Bytes) {
  asio::io_context io;
  struct Case {
    std::string host;
    int version;
    std::vector<uint8_t> want;  // empty: refused
  } cases[] = {
      {"a.com", 2, {1, 5, 0, 5, 'a', '.', 'c', 'o', 'm', 0x01, 0xBB}},
      {"a.com", 1, {1, 1, 0, 5, 'a', '.', 'c', 'o', 'm', 0x01, 0xBB}},
      {"a.com", 3, {1, 1, 0, 5, 'a', '.', 'c', 'o', 'm', 0x01, 0xBB}},
      {std::string(255, 'x'), 1, {}},
      {std::string(256, 'x'), 1, {}},
  };
  for (auto& c : cases) {
    auto m = std::make_shared<MemConn>(io.get_executor());
    auto r = RunCo(io, WriteHeader(*m, c.host, 443, c.version));
    if (c.host.size() > 255) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "host name too long");
      EXPECT_TRUE(m->writes.empty());
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(m->writes.size(), 1u);
    if (!c.want.empty()) EXPECT_EQ(m->writes[0], c.want);
    else EXPECT_EQ(m->writes[0].size(), 4 + c.host.size() + 2);
  }
  auto m = std::make_shared<MemConn>(io.get_executor());
  auto r = RunCo(io, WriteUDPHeader(*m, 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupportedUDPVersion));
  EXPECT_TRUE(m->writes.empty());
  ASSERT_TRUE(RunCo(io, WriteUDPHeader(*m, 3)));
  EXPECT_EQ(m->writes, (std::vector<std::vector<uint8_t>>{{1, 6, 0}}));
}

// The first read of a request takes the reply; an error report or an
// unknown reply fails it.
TEST(SnellReply, Read) {
  asio::io_context io;
  struct Case {
    std::vector<uint8_t> input;
    std::string data;  // on success
    std::string err;
  } cases[] = {
      {{0, 'h', 'i'}, "hi", ""},
      {{2, 7, 3, 'a', 'b', 'c'}, "", "server reported code: 7, message: abc"},
      {{2, 7, 3, 'a'}, "", "unexpected EOF"},
      {{9}, "", "command not support"},
      {{}, "", "EOF"},
  };
  for (auto& c : cases) {
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = c.input;
    m->read_limit = 1;
    auto s = NewSnell(m);
    std::string got;
    auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
      std::vector<uint8_t> buf(16);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) {
          if (n.error().Is(ErrEOF) && !got.empty()) co_return Result<void>{};
          co_return Unexpected(n.error());
        }
        got.append(buf.begin(), buf.begin() + *n);
      }
    }());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(got, c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
    if (!c.err.empty()) {
      EXPECT_TRUE(s->Broken()) << c.err;
    }
  }
}

TEST(SnellPacket, Parse) {
  struct Case {
    std::vector<uint8_t> pkt;
    size_t buf;
    std::string err;
    std::string from;
    std::string payload;
  } cases[] = {
      {{}, 16, "insufficient UDP length", "", ""},
      {{4, 1, 2, 3, 4, 0}, 16, "insufficient UDP length", "", ""},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 16, "insufficient UDP length", "",
       ""},
      {{5, 1, 2, 3, 4, 0, 53}, 16, "ip version invalid", "", ""},
      {{4, 1, 2, 3, 4, 0, 53}, 16, "", "1.2.3.4:53", ""},
      {{4, 1, 2, 3, 4, 0x01, 0xBB, 'a', 'b', 'c'}, 16, "", "1.2.3.4:443", "abc"},
      {{4, 1, 2, 3, 4, 0x01, 0xBB, 'a', 'b', 'c'}, 2, "", "1.2.3.4:443", "ab"},
      {{6, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'x'},
       16,
       "",
       "[2001:db8::1]:53",
       "x"},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> buf(c.buf);
    auto r = ParsePacket(c.pkt, buf);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->from.String(), c.from);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), c.payload);
  }
}

// Every packet goes out in one write and fits one chunk: a payload too long
// for that leaves as several packets with the same head, each filling a
// chunk but the last. Addresses the format cannot carry write nothing.
TEST(SnellPacket, Write) {
  asio::io_context io;
  auto v4 = *net::Socksaddr::Parse("1.2.3.4:53");
  auto v6 = *net::Socksaddr::Parse("[2001:db8::1]:53");
  auto name = net::Socksaddr::FromFqdn("a.com", 53);
  const std::vector<uint8_t> v4head = {1, 0, 4, 1, 2, 3, 4, 0, 53};  // 9 bytes
  const size_t v4room = kMaxPacketSize - 9;                             // 16374
  struct Case {
    net::Socksaddr to;
    size_t payload;
    std::vector<uint8_t> head;   // empty: refused
    std::vector<size_t> pieces;  // payload bytes of each packet
  } cases[] = {
      {v4, 3, v4head, {3}},
      {v4, 0, v4head, {0}},
      {v6, 3, {1, 0, 6, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, {3}},
      {v6, 20000, {1, 0, 6, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53},
       {kMaxPacketSize - 21, 20000 - (kMaxPacketSize - 21)}},
      {name, 3, {1, 5, 'a', '.', 'c', 'o', 'm', 0, 53}, {3}},
      {v4, v4room, v4head, {v4room}},
      {v4, v4room + 1, v4head, {v4room, 1}},
      {v4, 16383, v4head, {v4room, 9}},
      {v4, 20000, v4head, {v4room, 20000 - v4room}},
      {v4, 40000, v4head, {v4room, v4room, 40000 - 2 * v4room}},
      {net::Socksaddr::FromFqdn(std::string(256, 'x'), 53), 3, {}, {}},
      {net::Socksaddr{}, 3, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.to.String() + " " + std::to_string(c.payload));
    auto m = std::make_shared<MemConn>(io.get_executor());
    std::vector<uint8_t> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto r = RunCo(io, WritePacket(*m, c.to, payload));
    if (c.head.empty()) {
      EXPECT_FALSE(r);
      EXPECT_TRUE(m->writes.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.payload);
    ASSERT_EQ(m->writes.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& w = m->writes[i];
      EXPECT_LE(w.size(), kMaxPacketSize);
      ASSERT_EQ(w.size(), c.head.size() + c.pieces[i]);
      EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + c.head.size()), c.head);
      joined.insert(joined.end(), w.begin() + c.head.size(), w.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

// ---- against the test server ----

asio::awaitable<Result<SnellPtr>> Dial(uint16_t port, int version) {
  auto c = co_await testing::DialLoopback(port);
  if (!c) co_return Unexpected(Error("dial failed"));
  auto psk = Bytes(kPSK);
  co_return NewSnell(shadowaead::NewConn(*c, NewCipher(psk, version)));
}

// Sends `msg`, ends the upload and reads everything up to the end marker.
asio::awaitable<Result<std::string>> Exchange(net::Conn& c, std::string msg) {
  if (!msg.empty()) {
    if (auto w = co_await c.Write(Bytes(msg)); !w) co_return Unexpected(w.error());
  }
  if (auto r = c.CloseWrite(); !r) co_return Unexpected(r.error());
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return got;
      co_return Unexpected(n.error());
    }
    got.append(buf.begin(), buf.begin() + *n);
  }
}

TEST(SnellServer, RequestPerVersion) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    asio::io_context io;
    testing::TCPEcho echo(io);
    testing::Server srv(io, kPSK, version);
    auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto s = co_await Dial(srv.port(), version);
      if (!s) co_return Unexpected(s.error());
      if (auto h = co_await WriteHeader(**s, "localhost", echo.port(), version); !h) {
        co_return Unexpected(h.error());
      }
      auto got = co_await Exchange(**s, std::string(40000, 'z') + "end");
      EXPECT_TRUE((*s)->EndRead());
      (void)(*s)->Close();
      co_return got;
    }());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, std::string(40000, 'z') + "end");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, version == 2 ? kCommandConnectV2 : kCommandConnect);
    EXPECT_EQ(reqs[0].host, "localhost");
  }
}

TEST(SnellServer, ErrorReport) {
  asio::io_context io;
  testing::Server srv(io, kPSK, 1);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto s = co_await Dial(srv.port(), 1);
    if (!s) co_return Unexpected(s.error());
    (void)co_await WriteHeader(**s, "refuse.test", 80, 1);
    co_return co_await Exchange(**s, "x");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server reported code: 7, message: abc");
}

// A pool of version-2 connections to the test server, on a clock the test
// moves.
struct PoolFixture {
  asio::io_context io;
  testing::TCPEcho echo{io};
  testing::Server srv{io, kPSK, 2};
  int64_t now = 1000;
  std::shared_ptr<Pool> pool = NewPool(
      [this](ContextPtr) -> asio::awaitable<Result<SnellPtr>> { return Dial(srv.port(), 2); },
      [this] { return now; });

  // One request: header, `msg`, end of upload, the whole echo; then the
  // connection goes back.
  Result<std::string> Request(std::string msg) {
    return RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto c = co_await pool->Get();
      if (!c) co_return Unexpected(c.error());
      if (auto h = co_await WriteHeader(**c, "localhost", echo.port(), 2); !h) {
        co_return Unexpected(h.error());
      }
      auto got = co_await Exchange(**c, msg);
      (void)(*c)->Close();
      co_return got;
    }());
  }
  // Runs the background return of closed connections until `idle` wait in
  // the pool.
  void Settle(size_t idle) {
    io.restart();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->IdleCount() != idle && std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }
};

TEST(SnellPool, ReusesWithinTheAgeLimit) {
  PoolFixture f;
  ASSERT_EQ(f.Request("one").value_or("?"), "one");
  f.Settle(1);
  EXPECT_EQ(f.pool->IdleCount(), 1u);
  f.now += kPoolMaxAgeMs;  // exactly the limit: still young
  ASSERT_EQ(f.Request("two").value_or("?"), "two");
  f.Settle(1);
  EXPECT_EQ(f.srv.accepts(), 1);
  f.now += kPoolMaxAgeMs + 1;
  ASSERT_EQ(f.Request("three").value_or("?"), "three");
  EXPECT_EQ(f.srv.accepts(), 2);
  EXPECT_EQ(f.srv.requests().size(), 3u);
}

// A connection closed before its response's end marker was read is not
// reused: the next request gets its own answer, not the rest of the old one.
TEST(SnellPool, EarlyCloseIsNotPooled) {
  PoolFixture f;
  auto first = RunCo(f.io, [&]() -> asio::awaitable<Result<std::string>> {
    auto c = co_await f.pool->Get();
    if (!c) co_return Unexpected(c.error());
    (void)co_await WriteHeader(**c, "localhost", f.echo.port(), 2);
    (void)co_await (*c)->Write(Bytes("old-answer"));
    std::vector<uint8_t> buf(3);
    auto n = co_await (*c)->Read(buf);  // "old" only; the echo stays open
    if (!n) co_return Unexpected(n.error());
    (void)(*c)->Close();
    co_return std::string(buf.begin(), buf.begin() + *n);
  }());
  ASSERT_EQ(first.value_or("?"), "old");
  EXPECT_EQ(f.pool->IdleCount(), 0u);
  ASSERT_EQ(f.Request("new").value_or("?"), "new");
  EXPECT_EQ(f.srv.accepts(), 2);
}

// Ending the upload while the response is still arriving leaves the rest of
// the response as data: the reply is read once per request.
TEST(SnellPool, UploadEndsMidResponse) {
  PoolFixture f;
  auto r = RunCo(f.io, [&]() -> asio::awaitable<Result<std::string>> {
    auto c = co_await f.pool->Get();
    if (!c) co_return Unexpected(c.error());
    (void)co_await WriteHeader(**c, "localhost", f.echo.port(), 2);
    (void)co_await (*c)->Write(Bytes("0123456789"));
    std::vector<uint8_t> buf(4);
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Unexpected(n.error());
    std::string got(buf.begin(), buf.begin() + *n);
    if (auto h = co_await (*c)->snell()->HalfClose(); !h) co_return Unexpected(h.error());
    for (;;) {
      auto m = co_await (*c)->Read(buf);
      if (!m) {
        (void)(*c)->Close();
        if (m.error().Is(ErrEOF)) co_return got;
        co_return Unexpected(m.error());
      }
      got.append(buf.begin(), buf.begin() + *m);
    }
  }());
  ASSERT_EQ(r.value_or("?"), "0123456789");
  f.Settle(1);
  ASSERT_EQ(f.Request("next").value_or("?"), "next");
  EXPECT_EQ(f.srv.accepts(), 1);
}

TEST(SnellPool, KeepsAtMostTen) {
  PoolFixture f;
  std::vector<std::shared_ptr<PoolConn>> held;
  auto r = RunCo(f.io, [&]() -> asio::awaitable<Result<void>> {
    for (int i = 0; i < 11; ++i) {
      auto c = co_await f.pool->Get();
      if (!c) co_return Unexpected(c.error());
      (void)co_await WriteHeader(**c, "localhost", f.echo.port(), 2);
      auto got = co_await Exchange(**c, "x");
      if (!got) co_return Unexpected(got.error());
      held.push_back(*c);
    }
    co_return Result<void>{};
  }());
  ASSERT_TRUE(r) << r.error().Message();
  for (auto& c : held) (void)c->Close();
  f.Settle(kPoolSize);
  EXPECT_EQ(f.pool->IdleCount(), kPoolSize);
  EXPECT_EQ(f.srv.accepts(), 11);
}

// UDP over a version-3 association: echoes come back with their source; a
// datagram too large for one packet reaches the server as two whole packets
// and comes back as two datagrams that join to it.
TEST(SnellUDP, Association) {
  asio::io_context io;
  testing::UDPEcho echo(io);
  testing::Server srv(io, kPSK, 3);
  auto to = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo.port()));
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    auto s = co_await Dial(srv.port(), 3);
    if (!s) co_return Unexpected(s.error());
    if (auto h = co_await WriteUDPHeader(**s, 3); !h) co_return Unexpected(h.error());
    auto pc = NewPacketConn(*s);
    std::vector<uint8_t> big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + i / 251);
    auto w = co_await pc->WriteTo(big, to);
    EXPECT_EQ(w.value_or(0), big.size());
    std::vector<uint8_t> back(65536), joined;
    for (size_t want : {kMaxPacketSize - 9, big.size() - (kMaxPacketSize - 9)}) {
      auto p = co_await pc->ReadFrom(back);
      if (!p) co_return Unexpected(p.error());
      EXPECT_EQ(p->n, want);
      EXPECT_EQ(p->from, to);
      joined.insert(joined.end(), back.begin(), back.begin() + p->n);
    }
    EXPECT_EQ(joined, big);
    std::vector<uint8_t> fits(kMaxPacketSize - 9, 'f');
    if (auto x = co_await pc->WriteTo(fits, to); !x) co_return Unexpected(x.error());
    std::vector<uint8_t> sss = Bytes("sss");
    if (auto x = co_await pc->WriteTo(sss, to); !x) co_return Unexpected(x.error());
    // The large echo is cut to a small buffer and consumed whole.
    std::vector<uint8_t> small(10);
    auto a = co_await pc->ReadFrom(small);
    if (!a) co_return Unexpected(a.error());
    EXPECT_EQ(a->n, 10u);
    EXPECT_EQ(a->from, to);
    std::vector<uint8_t> buf(65536);
    auto b = co_await pc->ReadFrom(buf);
    if (!b) co_return Unexpected(b.error());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + b->n), "sss");
    auto name = net::Socksaddr::FromFqdn("localhost", echo.port());
    std::vector<uint8_t> n1 = Bytes("by-name");
    if (auto x = co_await pc->WriteTo(n1, name); !x) co_return Unexpected(x.error());
    auto c = co_await pc->ReadFrom(buf);
    if (!c) co_return Unexpected(c.error());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + c->n), "by-name");
    (void)pc->Close();
    co_return Result<void>{};
  }());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(srv.udp_packet_sizes(),
            (std::vector<size_t>{kMaxPacketSize, 9 + 20000 - (kMaxPacketSize - 9),
                                 kMaxPacketSize, 9 + 3, 1 + 1 + 9 + 2 + 7}));
}

}  // namespace
}  // namespace quarl::snell
