#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/smux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"

namespace quarl::adapter {
namespace {

using net::testing::RunCo;
using structure::Value;

// An HTTP server on loopback answering every HEAD with `status`, keeping the
// connection open for further requests.
struct StatusServer {
  asio::ip::tcp::acceptor acc;
  std::string status;
  int requests = 0;
  StatusServer(asio::io_context& io, std::string s)
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), status(std::move(s)) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/gen"; }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::co_spawn(acc.get_executor(), Serve(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> Serve(net::ConnPtr c) {
    for (;;) {
      std::string req;
      uint8_t b;
      while (!req.ends_with("\r\n\r\n")) {
        if (!co_await c->Read(std::span(&b, 1))) co_return;
        req.push_back(static_cast<char>(b));
      }
      ++requests;
      std::string resp = "HTTP/1.1 " + status + "\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
      if (!co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size())))
        co_return;
    }
  }
};

std::shared_ptr<Proxy> DirectProxy() {
  auto d = outbound::NewDirect(outbound::BuiltinBase("DIRECT", constant::AdapterType::kDirect));
  return std::make_shared<Proxy>(d);
}

TEST(ProxyURLTest, StatusesAndExpectedRanges) {
  asio::io_context io;
  StatusServer s204(io, "204 No Content"), s200(io, "200 OK"), s302(io, "302 Found");
  auto p = DirectProxy();
  utils::IntRanges<uint16_t> only200{{200, 200}};
  utils::IntRanges<uint16_t> range2xx{{200, 299}};

  auto d = RunCo(io, p->URLTest(Background(), s204.URL(), range2xx));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_GE(*d, 1);  // a loopback answer under 1 ms still counts as alive
  EXPECT_TRUE(p->AliveForTestUrl(s204.URL()));
  EXPECT_EQ(p->LastDelayForTestUrl(s204.URL()), *d);

  // Unexpected status: no error, default alive, the URL's own state dead.
  auto d2 = RunCo(io, p->URLTest(Background(), s302.URL(), only200));
  ASSERT_TRUE(d2);
  EXPECT_EQ(s302.requests, 1);  // the redirect is not followed
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(s302.URL()));
  EXPECT_EQ(p->LastDelayForTestUrl(s302.URL()), constant::kMaxDelay);
  EXPECT_EQ(p->DelayHistoryForTestUrl(s302.URL()).back().Delay, 0);

  EXPECT_TRUE(RunCo(io, p->URLTest(Background(), s200.URL(), only200)));
  EXPECT_TRUE(p->AliveForTestUrl(s200.URL()));

  // Unified delay sends the request twice on one connection.
  UnifiedDelay() = true;
  EXPECT_TRUE(RunCo(io, p->URLTest(Background(), s200.URL(), {})));
  UnifiedDelay() = false;
  EXPECT_EQ(s200.requests, 3);
  EXPECT_EQ(p->ExtraDelayHistories().size(), 3u);
}

TEST(ProxyURLTest, HistoryKeepsTenAndFailuresRecordDead) {
  asio::io_context io;
  StatusServer srv(io, "204 No Content");
  auto p = DirectProxy();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(RunCo(io, p->URLTest(Background(), srv.URL(), {})));
  auto h = p->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_LE(h.front().Time, h.back().Time);
  for (const auto& e : h) EXPECT_GE(e.Delay, 1);

  auto r = RunCo(io, p->URLTest(Background(), "ftp://example.com/x", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ftp://example.com/x scheme not Support");
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl("ftp://example.com/x"));
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);

  // A refused dial.
  uint16_t port;
  {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  EXPECT_FALSE(RunCo(io, p->URLTest(Background(), "http://127.0.0.1:" + std::to_string(port), {})));
  EXPECT_TRUE(RunCo(io, p->URLTest(Background(), srv.URL(), {})));
  EXPECT_TRUE(p->Alive());
}

// An HTTPS server on loopback answering every request with 204, its
// certificate issued under a root made by the test.
struct TLSServer {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acc;
  int handshakes = 0, requests = 0;
  TLSServer(asio::io_context& io, const ca::testing::Chain& chain)
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(ssl.native_handle(), chain.leaf.cert.get());
    SSL_CTX_add1_chain_cert(ssl.native_handle(), chain.inter.cert.get());
    SSL_CTX_use_PrivateKey(ssl.native_handle(), chain.leaf.key.get());
    asio::co_spawn(io, Loop(), asio::detached);
  }
  std::string URL() const {
    return "https://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/generate_204";
  }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      auto serve = [this](asio::ip::tcp::socket sock) -> asio::awaitable<void> {
        asio::ssl::stream<asio::ip::tcp::socket> st(std::move(sock), ssl);
        boost::system::error_code ec;
        co_await st.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++handshakes;
        std::string req;
        for (;;) {
          char b;
          co_await st.async_read_some(asio::buffer(&b, 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          req.push_back(b);
          if (!req.ends_with("\r\n\r\n")) continue;
          req.clear();
          ++requests;
          static const std::string resp = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
          co_await asio::async_write(st, asio::buffer(resp),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      };
      asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
};

TEST(ProxyURLTest, HTTPSTrustsOnlyAddedCA) {
  asio::io_context io;
  auto chain = ca::testing::MakeChain();
  TLSServer srv(io, chain);
  auto p = DirectProxy();

  // Unknown root: the handshake fails and the proxy is recorded dead.
  ca::ResetCertificate();
  auto untrusted = RunCo(io, p->URLTest(Background(), srv.URL(), {}));
  EXPECT_FALSE(untrusted);
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(p->LastDelayForTestUrl(srv.URL()), constant::kMaxDelay);

  ASSERT_TRUE(ca::AddCertificate(chain.root.CertPEM()));
  auto d = RunCo(io, p->URLTest(Background(), srv.URL(), {{{204, 204}}}));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl(srv.URL()));
  EXPECT_EQ(p->LastDelayForTestUrl(srv.URL()), *d);

  // Unified delay: the second request runs inside the same TLS session.
  UnifiedDelay() = true;
  int before = srv.handshakes, before_requests = srv.requests;
  EXPECT_TRUE(RunCo(io, p->URLTest(Background(), srv.URL(), {})));
  UnifiedDelay() = false;
  EXPECT_EQ(srv.handshakes, before + 1);
  EXPECT_EQ(srv.requests, before_requests + 2);
  ca::ResetCertificate();
}

TEST(ProxyJSON, NewProxy) {
  auto p = DirectProxy();
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  EXPECT_TRUE(p->AliveForTestUrl("http://x"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://x"), constant::kMaxDelay);
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["alive"], true);
  EXPECT_TRUE((*j)["history"].is_array() && (*j)["history"].empty());
  EXPECT_TRUE((*j)["extra"].is_object() && (*j)["extra"].empty());
  EXPECT_EQ((*j)["name"], "DIRECT");
  EXPECT_EQ((*j)["type"], "Direct");
  EXPECT_EQ((*j)["udp"], true);
}

Value Entry(std::initializer_list<std::pair<std::string, Value>> kv) {
  Value::Map m;
  for (const auto& [k, v] : kv) m.Set(k, v);
  return m;
}

TEST(ParseProxy, Errors) {
  struct Case {
    Value entry;
    std::string err;
  } cases[] = {
      {Entry({{"name", "a"}}), "missing type"},
      {Entry({{"type", 1}, {"name", "a"}}), "missing type"},
      {Entry({{"type", "Direct"}, {"name", "a"}}), "unsupport proxy type: Direct"},
      {Entry({{"type", "ss"}, {"name", "a"}}), "key 'server' missing"},
      {Entry({{"type", "direct"}}), "key 'name' missing"},
      {Entry({{"type", "http"}, {"name", "h"}, {"server", "1.2.3.4"}}), "key 'port' missing"},
      // Protocol names are matched with their letter case.
      {Entry({{"type", "direct"},
              {"name", "a"},
              {"smux", Entry({{"enabled", true}, {"protocol", "SMUX"}})}}),
       "unknown protocol: SMUX"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(c.entry);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(ParseProxy, Builds) {
  auto d = ParseProxy(Entry({{"type", "direct"}, {"name", "d"}, {"interface-name", "lo"}}),
                      {WithProviderName("prov")});
  ASSERT_TRUE(d);
  auto* inner = dynamic_cast<outbound::AutoCloseProxyAdapter*>((*d)->Adapter().get());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->DialOptions().size(), 1u);
  EXPECT_EQ((*(*d)->MarshalJSON())["provider-name"], "prov");

  auto rej = ParseProxy(Entry({{"type", "reject"}, {"name", "r"}, {"interface-name", "lo"}}),
                        {WithProviderName("prov")});
  ASSERT_TRUE(rej);
  EXPECT_EQ((*(*rej)->MarshalJSON())["provider-name"], "");
  EXPECT_TRUE(dynamic_cast<outbound::AutoCloseProxyAdapter*>((*rej)->Adapter().get())
                  ->DialOptions()
                  .empty());

  auto s = ParseProxy(Entry({{"type", "socks5"},
                             {"Name", "s"},
                             {"Server", "::1"},
                             {"port", "1080"},
                             {"skip_cert_verify", true},
                             {"udp", true},
                             {"smux", "ignored"}}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Addr(), "[::1]:1080");

  // A "smux" map is decoded even when off, so its errors surface.
  EXPECT_TRUE(ParseProxy(Entry({{"type", "direct"},
                                {"name", "d"},
                                {"smux", Entry({{"enabled", false}, {"max-streams", 4}})}})));
  auto bad = ParseProxy(
      Entry({{"type", "direct"}, {"name", "d"}, {"smux", Entry({{"max-streams", "many"}})}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("max-streams"), std::string::npos)
      << bad.error().Message();
  EXPECT_TRUE((*s)->SupportUDP());
  EXPECT_EQ((*(*s)->MarshalJSON())["type"], "Socks5");
}

TEST(ParseProxy, WrapsInMultiplexing) {
  auto entry = [](bool udp, Value smux) {
    return Entry({{"type", "socks5"},
                  {"name", "m"},
                  {"server", "127.0.0.1"},
                  {"port", 1080},
                  {"udp", udp},
                  {"smux", std::move(smux)}});
  };
  struct Case {
    bool udp;
    Value smux;
    bool wrapped, support_udp;
  } cases[] = {
      {false, Entry({{"enabled", true}, {"protocol", "smux"}}), true, true},
      {false, Entry({{"enabled", true}, {"protocol", "smux"}, {"only-tcp", true}}), true, false},
      {true, Entry({{"enabled", true}, {"protocol", "smux"}, {"only-tcp", true}}), true, true},
      {false, Entry({{"enabled", false}, {"protocol", "smux"}}), false, false},
      {false, Value("yes"), false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(entry(c.udp, c.smux));
    ASSERT_TRUE(p) << p.error().Message();
    auto* ac = dynamic_cast<outbound::AutoCloseProxyAdapter*>((*p)->Adapter().get());
    ASSERT_TRUE(ac);
    EXPECT_EQ(dynamic_cast<outbound::Smux*>(ac->inner().get()) != nullptr, c.wrapped);
    EXPECT_EQ((*p)->SupportUDP(), c.support_udp);
    EXPECT_EQ((*p)->ProxyInfo().SMUX, c.wrapped);
    EXPECT_EQ((*(*p)->MarshalJSON())["smux"], c.wrapped);
    EXPECT_EQ((*p)->Name(), "m");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::kSocks5);
  }
}

}  // namespace
}  // namespace quarl::adapter
