#include "proxycore/adapter/outbound/ssr.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/ssr/testing.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

Result<std::shared_ptr<ShadowSocksR>> Build(std::vector<std::pair<std::string, Value>> extra) {
  ValueMap m;
  m.Set("name", Value("r"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(443));
  m.Set("password", Value("pw"));
  m.Set("cipher", Value("aes-128-cfb"));
  m.Set("obfs", Value("plain"));
  m.Set("protocol", Value("origin"));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  ShadowSocksROption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewShadowSocksR(o);
}

TEST(SSRAdapter, Construction) {
  struct Case {
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;  // empty: builds
  } cases[] = {
      {{{"cipher", Value("none")}}, ""},
      {{{"cipher", Value("AES-256-CFB")}}, ""},
      {{{"cipher", Value("chacha20-ietf")}, {"obfs", Value("tls1.2_ticket_fastauth")}}, ""},
      {{{"cipher", Value("NONE")}},
       "ssr 127.0.0.1:443 cipher: NONE initialize error: cipher not supported"},
      {{{"cipher", Value("Dummy")}}, "Dummy is not none or a supported stream cipher in ssr"},
      {{{"cipher", Value("aes-128-gcm")}},
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {{{"obfs", Value("tls")}}, "ssr 127.0.0.1:443 initialize obfs error: Obfs tls not supported"},
      {{{"protocol", Value("auth_chain_c")}},
       "ssr 127.0.0.1:443 initialize protocol error: protocol auth_chain_c not supported"},
      {{{"protocol", Value()}}, "protocol"},
      {{{"server", Value("::1")}, {"protocol", Value("auth_chain_b")}}, ""},
  };
  for (auto& c : cases) {
    auto a = Build(c.extra);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowsocksR);
    } else {
      ASSERT_FALSE(a) << c.err;
      EXPECT_NE(a.error().Message().find(c.err), std::string::npos) << a.error().Message();
    }
  }
  auto v6 = Build({{"server", Value("::1")}});
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:443");
}

struct Fixture {
  asio::io_context io;
  ssr::testing::TCPEcho echo{io};

  // `msg` to the echo through the adapter and back.
  Result<std::string> Request(ShadowSocksR& a, const std::string& msg) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "localhost";
    m->DstPort = echo.port();
    return RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto c = co_await a.DialContext(Background(), m);
      if (!c) co_return Unexpected(c.error());
      std::vector<uint8_t> out(msg.begin(), msg.end());
      // In two writes: the first one may still be held by the obfuscation.
      size_t half = out.size() / 2;
      if (auto w = co_await (*c)->Write(std::span(out).first(half)); !w) co_return Unexpected(w.error());
      if (auto w = co_await (*c)->Write(std::span(out).subspan(half)); !w) co_return Unexpected(w.error());
      std::string got;
      std::vector<uint8_t> buf(4096);
      while (got.size() < msg.size()) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          (void)(*c)->Close();
          co_return Unexpected(n.error());
        }
        got.append(buf.begin(), buf.begin() + long(*n));
      }
      (void)(*c)->Close();
      co_return got;
    }());
  }
};

std::string Payload(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

// Every obfuscation and every protocol against the server, with a stream
// cipher and without one; sizes cross every framing boundary.
TEST(SSRAdapter, RoundTrip) {
  struct Case {
    std::string cipher, obfs, protocol, protocol_param, obfs_param;
  } cases[] = {
      {"none", "plain", "origin", "", ""},
      {"aes-256-cfb", "plain", "origin", "", ""},
      {"rc4-md5", "http_simple", "origin", "", ""},
      {"aes-128-ctr", "http_post", "origin", "", "a.com,b.com#X-A: 1\\nX-B: 2"},
      {"chacha20-ietf", "random_head", "origin", "", ""},
      {"aes-128-cfb", "tls1.2_ticket_auth", "origin", "", "cdn.example"},
      {"none", "tls1.2_ticket_fastauth", "auth_sha1_v4", "", ""},
      {"aes-256-ctr", "plain", "auth_sha1_v4", "", ""},
      {"aes-128-cfb", "http_simple", "auth_aes128_md5", "", ""},
      {"chacha20", "plain", "auth_aes128_sha1", "77:user-pass", ""},
      {"none", "random_head", "auth_aes128_md5", "12:p", ""},
      {"aes-128-cfb", "tls1.2_ticket_auth", "auth_chain_a", "", ""},
      {"xchacha20", "plain", "auth_chain_a", "5:pw", ""},
      {"none", "plain", "auth_chain_b", "", ""},
      {"aes-192-cfb", "tls1.2_ticket_auth", "auth_chain_b", "9:k", ""},
      {"rc4-md5", "http_post", "auth_chain_b", "", ""},
  };
  for (auto& c : cases) {
    std::string name = c.cipher + "/" + c.obfs + "/" + c.protocol;
    Fixture f;
    ssr::testing::Server srv(f.io, {.cipher = c.cipher,
                                    .password = "secret",
                                    .protocol = c.protocol,
                                    .obfs = c.obfs,
                                    .protocol_param = c.protocol_param,
                                    .obfs_param = c.obfs_param});
    auto a = Build({{"port", Value(int(srv.port()))},
                    {"password", Value("secret")},
                    {"cipher", Value(c.cipher)},
                    {"obfs", Value(c.obfs)},
                    {"obfs-param", Value(c.obfs_param)},
                    {"protocol", Value(c.protocol)},
                    {"protocol-param", Value(c.protocol_param)}});
    ASSERT_TRUE(a) << name << ": " << a.error().Message();
    for (size_t size : {1, 100, 1441, 2801, 8101, 70000}) {
      std::string msg = Payload(size);
      auto r = f.Request(**a, msg);
      ASSERT_TRUE(r) << name << " " << size << ": " << r.error().Message();
      EXPECT_TRUE(*r == msg) << name << " " << size;
    }
    EXPECT_EQ(srv.errors(), 0) << name;
    if (c.protocol != "origin") {
      // One client identity, consecutive connection numbers.
      auto ids = srv.connection_ids();
      ASSERT_EQ(ids.size(), 6u) << name;
      for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << name;
    }
    if (c.obfs_param.find('#') != std::string::npos) {
      std::string head = srv.last_head();
      EXPECT_NE(head.find("\r\nX-A: 1\r\nX-B: 2\r\n\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    }
  }
}

TEST(SSRAdapter, UDP) {
  for (std::string protocol :
       {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
    for (std::string cipher : {"none", "aes-128-cfb"}) {
      asio::io_context io;
      ssr::testing::UDPEcho echo(io);
      ssr::testing::Server srv(io, {.cipher = cipher, .password = "secret", .protocol = protocol,
                                    .obfs = "plain", .protocol_param = "3:k", .obfs_param = ""});
      auto a = Build({{"port", Value(int(srv.port()))},
                      {"password", Value("secret")},
                      {"cipher", Value(cipher)},
                      {"protocol", Value(protocol)},
                      {"protocol-param", Value("3:k")},
                      {"udp", Value(true)}});
      ASSERT_TRUE(a);
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::kUDP;
      ASSERT_TRUE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(echo.port())));
      auto to = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo.port()));
      auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
        auto pc = co_await (*a)->ListenPacketContext(Background(), m);
        if (!pc) co_return Unexpected(pc.error());
        std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
        if (auto w = co_await (*pc)->WriteTo(ping, to); !w) co_return Unexpected(w.error());
        std::vector<uint8_t> buf(2048);
        auto p = co_await (*pc)->ReadFrom(buf);
        (void)(*pc)->Close();
        if (!p) co_return Unexpected(p.error());
        EXPECT_EQ(p->from, to);
        co_return std::string(buf.begin(), buf.begin() + long(p->n));
      }());
      ASSERT_TRUE(r) << protocol << "/" << cipher << ": " << r.error().Message();
      EXPECT_EQ(*r, "ping") << protocol;
      EXPECT_EQ(srv.errors(), 0) << protocol;
    }
  }
}

// Server datagrams: an IPv4 or IPv6 address then the payload; a name or a
// short address is refused.
TEST(SSRAdapter, DatagramAddress) {
  asio::io_context io;
  auto mem = std::make_shared<shadowaead::testing::MemPacketConn>(io.get_executor());
  SSRPacketConn pc(net::NewEnhancePacketConn(mem), *net::Socksaddr::Parse("127.0.0.1:1"));
  using V = std::vector<uint8_t>;
  struct Case {
    V datagram;
    std::string want_from, want_payload, err;
  } cases[] = {
      {{1, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53", "", ""},
      {{1, 10, 0, 0, 1, 0, 53, 'h', 'i'}, "10.0.0.1:53", "hi", ""},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 'x'}, "[::1]:256", "x", ""},
      {{3, 1, 'a', 0, 80, 'x'}, "", "", "parse addr error"},
      {{1, 10, 0, 0, 1, 0}, "", "", "parse addr error"},
      {{9, 1, 2}, "", "", "parse addr error"},
  };
  for (bool wait : {false, true}) {
    for (auto& c : cases) {
      mem->queue.push_back(c.datagram);
      auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::pair<std::string, std::string>>> {
        if (wait) {
          auto w = co_await pc.WaitReadFrom();
          if (!w) co_return Unexpected(w.error());
          std::string payload(w->data.begin(), w->data.end());
          if (w->put) w->put();
          co_return std::pair{w->from.String(), payload};
        }
        std::vector<uint8_t> buf(64);
        auto p = co_await pc.ReadFrom(buf);
        if (!p) co_return Unexpected(p.error());
        co_return std::pair{p->from.String(), std::string(buf.begin(), buf.begin() + long(p->n))};
      }());
      if (c.err.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->first, c.want_from);
        EXPECT_EQ(r->second, c.want_payload);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.err);
      }
    }
  }
}

}  // namespace
}  // namespace quarl::outbound
