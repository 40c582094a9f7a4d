#include "proxycore/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::trojan {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

net::Socksaddr Addr(std::string_view s) { return *net::Socksaddr::Parse(s); }

Bytes Frame(Bytes addr, size_t len, uint8_t fill) {
  Bytes f = std::move(addr);
  f.push_back(uint8_t(len >> 8));
  f.push_back(uint8_t(len));
  f.push_back('\r');
  f.push_back('\n');
  f.insert(f.end(), len, fill);
  return f;
}
const Bytes kV4 = {1, 10, 0, 0, 1, 0x1f, 0x90};  // 10.0.0.1:8080

TEST(Trojan, Key) {
  auto k = Key("password");
  EXPECT_EQ(std::string(k.begin(), k.end()),
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_NE(Key("password"), Key("passwore"));
}

// The header and every frame go out in one write each; a datagram over the
// frame limit leaves as frames of 8192 bytes and the rest, to the same
// address; a name over 255 bytes writes nothing.
TEST(Trojan, Writes) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  auto pc = NewPacketConn(s);
  auto key = Key("pw");
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes addr = {3, 6, 'e', 'x', '.', 'c', 'o', 'm', 0x01, 0xbb};
    EXPECT_TRUE(co_await WriteHeader(*s, kCommandTCP, addr, key));
    Bytes none;
    for (size_t n : {size_t(8192), size_t(8193), size_t(20000)}) {
      auto w = co_await pc->WriteTo(Bytes(n, 5), Addr("10.0.0.1:8080"));
      EXPECT_EQ(w.value_or(0), n);
    }
    auto empty = co_await pc->WriteTo(none, Addr("10.0.0.1:8080"));
    EXPECT_EQ(empty.value_or(1), 0u);
    auto longname = co_await pc->WriteTo(none, net::Socksaddr::FromFqdn(std::string(256, 'a'), 1));
    EXPECT_FALSE(longname);
    if (!longname) {
      EXPECT_EQ(longname.error().Message(), "domain name too long");
    }
  }());
  Bytes header(key.begin(), key.end());
  header.insert(header.end(),
                {'\r', '\n', 1, 3, 6, 'e', 'x', '.', 'c', 'o', 'm', 0x01, 0xbb, '\r', '\n'});
  std::vector<Bytes> want = {header,
                             Frame(kV4, 8192, 5),                                // 8192
                             Frame(kV4, 8192, 5), Frame(kV4, 1, 5),              // 8193
                             Frame(kV4, 8192, 5), Frame(kV4, 8192, 5), Frame(kV4, 3616, 5),
                             Frame(kV4, 0, 0)};
  EXPECT_EQ(s->writes, want);
}

// ReadFrom gives one datagram per call, cut to the buffer, and the next call
// starts at the next frame however the stream splits its bytes.
TEST(Trojan, ReadFromCutsToBuffer) {
  for (size_t piece : {size_t(1), size_t(7), SIZE_MAX}) {
    asio::io_context io;
    auto s = std::make_shared<MemConn>(io.get_executor());
    s->input = Frame(kV4, 300, 'a');
    Bytes v6 = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
    auto second = Frame(v6, 3, 'b');
    s->input.insert(s->input.end(), second.begin(), second.end());
    s->read_limit = piece;
    auto pc = NewPacketConn(s);
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(100);
      auto p = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(p && p->n == 100 && p->from == Addr("10.0.0.1:8080") && buf[99] == 'a');
      auto q = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(q && q->n == 3 && q->from == Addr("[2001:db8::1]:53") && buf[0] == 'b');
      auto e = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(e);
    }());
  }
}

// Hostile or cut-short input ends the read with the format's errors.
TEST(Trojan, ReadErrors) {
  Bytes domain = {3, 1, 'a', 0, 1};
  struct Case {
    Bytes in;
    std::string read_from, wait_read_from;  // "" = success
  } cases[] = {
      {{}, "read addr error", "read addr error"},
      {{9, 1, 2}, "read addr error", "read addr error"},
      {Frame(domain, 1, 0), "parse addr error", "parse addr error"},
      {Bytes(kV4.begin(), kV4.end()), "read length error", "EOF"},
      {Bytes{1, 10, 0, 0, 1, 0x1f, 0x90, 0, 1}, "read crlf error", "unexpected EOF"},
      {Bytes{1, 10, 0, 0, 1, 0x1f, 0x90, 0, 5, '\r', '\n', 'x'}, "read packet error",
       "unexpected EOF"},
      {Frame(kV4, 9000, 1), "packet invalid", ""},
      {Frame(kV4, 20000, 1), "packet invalid", "packet invalid"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    for (bool wait : {false, true}) {
      auto s = std::make_shared<MemConn>(io.get_executor());
      s->input = c.in;
      auto pc = NewPacketConn(s);
      std::string want = wait ? c.wait_read_from : c.read_from;
      RunCo(io, [&]() -> asio::awaitable<void> {
        std::string got;
        if (wait) {
          auto r = co_await pc->WaitReadFrom();
          if (!r)
            got = r.error().Message();
          else if (r->put) {
            EXPECT_EQ(r->data.size(), 9000u);
            r->put();
          }
        } else {
          Bytes buf(16384);
          auto r = co_await pc->ReadFrom(buf);
          if (!r) got = r.error().Message();
        }
        EXPECT_EQ(got, want) << "wait=" << wait << " input size " << c.in.size();
      }());
    }
  }
}

TEST(Trojan, WaitReadFromEmptyDatagram) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  s->input = Frame(kV4, 0, 0);
  auto pc = NewPacketConn(s);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await pc->WaitReadFrom();
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_TRUE(r->data.empty());
    EXPECT_FALSE(r->put);
    EXPECT_EQ(r->from, Addr("10.0.0.1:8080"));
  }());
}

}  // namespace
}  // namespace quarl::trojan
