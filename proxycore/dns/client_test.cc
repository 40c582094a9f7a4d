#include "proxycore/dns/client.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/dns/testing.h"

namespace quarl::dns {
namespace {

using testing::FakeClient;
using testing::Reply;
using testing::RunCo;
using namespace std::chrono_literals;

TEST(ParseNameServers, Forms) {
  struct Case {
    std::string text;
    std::string net, addr, proxy;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.test:5353", "", "dns.test:5353", "", {}},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53", "", {}},
      {"tls://dns.test#disable-ipv6=true",
       "tcp-tls",
       "dns.test:853",
       "",
       {{"disable-ipv6", "true"}}},
      {"https://dns.test/dns-query#proxy&h3=true",
       "https",
       "https://dns.test:443/dns-query",
       "proxy",
       {{"h3", "true"}}},
      {"quic://[2001:db8::2]", "quic", "[2001:db8::2]:853", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"udp://192.0.2.1#a&b", "", "192.0.2.1:53", "b", {}},
  };
  for (auto& c : cases) {
    auto r = ParseNameServers({c.text}, false);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << c.text;
    EXPECT_EQ((*r)[0].Net, c.net) << c.text;
    EXPECT_EQ((*r)[0].Addr, c.addr) << c.text;
    EXPECT_EQ((*r)[0].ProxyName, c.proxy) << c.text;
    EXPECT_EQ((*r)[0].Params, c.params) << c.text;
  }
}

TEST(ParseNameServers, ErrorsRulesAndDuplicates) {
  auto bad = ParseNameServers({"1.1.1.1", "ftp://x.test"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "DNS NameServer[1] unsupport scheme: ftp");
  auto rc = ParseNameServers({"rcode://bogus"}, false);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "DNS NameServer[0] format error: unsupported RCode type: bogus");
  auto port = ParseNameServers({"tls://user:secret@dns.test:99999"}, false);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message().find("secret"), std::string::npos);

  auto rules = ParseNameServers({"1.1.1.1", "1.1.1.1", "8.8.8.8#eth0"}, true);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ProxyName, "RULES");
  EXPECT_EQ((*rules)[1].ProxyName, "eth0");
}

TEST(Transform, AddressesNeverCarryCredentials) {
  auto ns = ParseNameServers(
      {"192.0.2.1", "tls://192.0.2.2", "https://user:pw@dns.test/q", "quic://u:pw@192.0.2.3"},
      false);
  ASSERT_TRUE(ns);
  auto cs = transform(*ns, nullptr);
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0]->Address(), "udp://192.0.2.1:53");
  EXPECT_EQ(cs[1]->Address(), "tls://192.0.2.2:853");
  EXPECT_EQ(cs[3]->Address(), "192.0.2.3:853");
  asio::io_context io;
  EXPECT_EQ(cs[2]->Address().find("pw"), std::string::npos) << cs[2]->Address();
  // The name does not resolve.
  auto r = RunCo(io, cs[2]->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("pw"), std::string::npos) << r.error().Message();
}

// The client-subnet option inside the OPT record: (code, family, source bits).
std::vector<std::tuple<int, int, int>> EcsOptions(const Msg& m) {
  std::vector<std::tuple<int, int, int>> out;
  for (auto& rr : m.extra) {
    if (rr.type != kTypeOPT) continue;
    for (size_t off = 0; off + 4 <= rr.rdata.size();) {
      int code = (rr.rdata[off] << 8) | rr.rdata[off + 1];
      int len = (rr.rdata[off + 2] << 8) | rr.rdata[off + 3];
      if (code == 8) out.emplace_back(code, rr.rdata[off + 5], rr.rdata[off + 6]);
      off += 4 + len;
    }
  }
  return out;
}

TEST(Edns0Subnet, AddsRewritesAndKeepsOneOpt) {
  Msg q = NewQuery("a.test.", kTypeA);
  ASSERT_TRUE(setEdns0Subnet(q, *netip::Prefix::Parse("192.0.2.1/32"), false));
  EXPECT_EQ(EcsOptions(q), (std::vector<std::tuple<int, int, int>>{{8, 1, 32}}));
  // An existing option stays unless overridden; the override rewrites it in place.
  EXPECT_FALSE(setEdns0Subnet(q, *netip::Prefix::Parse("2001:db8::/56"), false));
  RR tsig;
  tsig.name = "key.";
  tsig.type = 250;
  q.extra.push_back(tsig);
  ASSERT_TRUE(setEdns0Subnet(q, *netip::Prefix::Parse("2001:db8::/56"), true));
  EXPECT_EQ(EcsOptions(q), (std::vector<std::tuple<int, int, int>>{{8, 2, 56}}));
  EXPECT_EQ(std::count_if(q.extra.begin(), q.extra.end(),
                          [](const RR& rr) { return rr.type == kTypeOPT; }),
            1);
  // Only the covered address bytes travel (RFC 7871), and the message packs.
  auto wire = Pack(q);
  ASSERT_TRUE(wire);
  auto back = Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(EcsOptions(*back), EcsOptions(q));
}

TEST(Wrappers, EcsWrapperWorksOnACopyAndBadValuesCostOnlyTheWrapper) {
  asio::io_context io;
  Msg seen;
  auto inner = std::make_shared<FakeClient>([&](const Msg& m) {
    seen = m;
    return Result<Msg>(Reply(m, {}));
  });
  auto c = warpClientWithEdns0Subnet(inner, {{"ecs", "192.0.2.1"}});
  ASSERT_NE(c, inner);
  Msg q = NewQuery("a.test.", kTypeA);
  ASSERT_TRUE(RunCo(io, c->ExchangeContext(Background(), q)));
  EXPECT_TRUE(q.extra.empty());
  EXPECT_EQ(EcsOptions(seen), (std::vector<std::tuple<int, int, int>>{{8, 1, 32}}));
  EXPECT_EQ(warpClientWithEdns0Subnet(inner, {{"ecs", "not-an-ip"}}), inner);
}

TEST(Wrappers, DisabledTypes) {
  asio::io_context io;
  auto inner = std::make_shared<FakeClient>([](const Msg& m) {
    return Result<Msg>(Reply(m, {{"192.0.2.1", 60}, {"2001:db8::1", 60}}));
  });
  EXPECT_EQ(warpClientWithDisableTypes(inner, {{"disable-qtype-70000", "true"},
                                               {"disable-qtype-abc", "true"},
                                               {"disable-ipv6", "yes"}}),
            inner);
  auto c = warpClientWithDisableTypes(inner, {{"disable-ipv6", "true"}});
  auto aaaa = RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeAAAA)));
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->answer.empty());
  EXPECT_TRUE(aaaa->header.authoritative);
  EXPECT_EQ(aaaa->header.rcode, kRcodeSuccess);
  EXPECT_EQ(inner->calls, 0);
  auto a = RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answer.size(), 1u);
  EXPECT_EQ(a->answer[0].type, kTypeA);
}

TEST(BatchExchange, FirstUsableReplyAndErrors) {
  asio::io_context io;
  Msg q = NewQuery("a.test.", kTypeA);
  auto refused = std::make_shared<FakeClient>(
      [](const Msg& m) { return Result<Msg>(Reply(m, {}, kRcodeRefused)); });
  auto ok = std::make_shared<FakeClient>(
      [](const Msg& m) {
        return Result<Msg>(Reply(m, {{"192.0.2.1", 60}}));
      },
      20ms);
  auto r = RunCo(io, batchExchange(Background(), {refused, ok}, q));
  ASSERT_TRUE(r) << "[" << r.error().Message().size() << "]" << r.error().Message();
  EXPECT_TRUE(r->cacheable);
  EXPECT_EQ(r->msg.answer.size(), 1u);

  auto both = RunCo(io, batchExchange(Background(), {refused, refused}, q));
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Is(ErrAllFailed));
  EXPECT_EQ(both.error().Message(),
            "all DNS requests failed, first error: server failure: REFUSED");
  auto none = RunCo(io, batchExchange(Background(), {}, q));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");
}

// The response-code client ends the batch at once, and answers on its own
// copy while the earlier tasks still read the caller's query.
TEST(BatchExchange, RcodeClientAnswersAtOnceWithoutTouchingTheQuery) {
  asio::io_context io;
  Msg q = NewQuery("a.test.", kTypeA);
  std::vector<bool> seen_response;
  auto slow = std::make_shared<FakeClient>(
      [&](const Msg& m) {
        seen_response.push_back(m.header.response);
        return Result<Msg>(Reply(m, {{"192.0.2.1", 60}}));
      },
      2s);
  auto refused = *newRCodeClient("refused");
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, batchExchange(Background(), {slow, refused}, q));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cacheable);
  EXPECT_EQ(r->msg.header.rcode, kRcodeRefused);
  EXPECT_TRUE(r->msg.header.response);
  EXPECT_FALSE(q.header.response);
  EXPECT_EQ(q.header.rcode, kRcodeSuccess);
  EXPECT_EQ(refused->Address(), "rcode://refused");
}

// A loopback upstream whose UDP side always truncates and whose TCP side
// answers in full.
struct TruncatingUpstream {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  int udp_queries = 0, tcp_queries = 0;
  explicit TruncatingUpstream(asio::io_context& io)
      : TruncatingUpstream(io, testing::FreeLoopbackPort()) {}
  TruncatingUpstream(asio::io_context& io, uint16_t port)
      : udp(io, {asio::ip::make_address("127.0.0.1"), port}),
        tcp(io, {asio::ip::make_address("127.0.0.1"), port}) {
    asio::co_spawn(io, ServeUDP(), asio::detached);
    asio::co_spawn(io, ServeTCP(), asio::detached);
  }
  asio::awaitable<void> ServeUDP() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [e, n] = co_await udp.async_receive_from(asio::buffer(buf), from,
                                                    asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      ++udp_queries;
      auto q = *Unpack(std::span(buf.data(), n));
      Msg r = Reply(q, {});
      r.header.truncated = true;
      auto w = *Pack(r);
      co_await udp.async_send_to(asio::buffer(w), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> ServeTCP() {
    for (;;) {
      auto [e, s] = co_await tcp.async_accept(asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      uint8_t len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      std::vector<uint8_t> buf((len[0] << 8) | len[1]);
      co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ++tcp_queries;
      auto w = *Pack(Reply(*Unpack(buf), {{"192.0.2.7", 60}}));
      std::vector<uint8_t> out(2 + w.size());
      out[0] = uint8_t(w.size() >> 8);
      out[1] = uint8_t(w.size() & 0xff);
      std::copy(w.begin(), w.end(), out.begin() + 2);
      co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(udp.local_endpoint().port()); }
};

TEST(PlainClient, TruncatedUdpReplyIsRetriedOnceOverTcp) {
  asio::io_context io;
  TruncatingUpstream up(io);
  auto c = newClient(up.Addr(), "", {}, NewDNSDialer(nullptr, nullptr, ""));
  auto r = RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->header.truncated);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(up.udp_queries, 1);
  EXPECT_EQ(up.tcp_queries, 1);
  // Over TCP a reply comes back as it is.
  auto t = newClient(up.Addr(), "tcp", {}, NewDNSDialer(nullptr, nullptr, ""));
  EXPECT_TRUE(RunCo(io, t->ExchangeContext(Background(), NewQuery("a.test.", kTypeA))));
  EXPECT_EQ(up.udp_queries, 1);
}

// Over TCP only: packet sockets towards a loopback server are never bound to
// an interface by the connection layer, so UDP to this upstream would pass.
TEST(PlainClient, NameThatIsNeitherProxyNorInterfaceFailsInsteadOfGoingDirect) {
  asio::io_context io;
  TruncatingUpstream up(io);
  auto c = newClient(up.Addr(), "tcp", {}, NewDNSDialer(nullptr, nullptr, "my-proxy"));
  EXPECT_FALSE(RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA))));
  EXPECT_EQ(up.tcp_queries, 0);
}

TEST(PlainClient, ContextEndStopsTheExchange) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = newClient("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "", {},
                     NewDNSDialer(nullptr, nullptr, ""));
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, c->ExchangeContext(ctx, NewQuery("a.test.", kTypeA)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace quarl::dns
