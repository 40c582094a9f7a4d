#include "proxycore/component/resolver/front/front.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"

namespace quarl::resolver {
namespace {

using dns::testing::RunCo;
using namespace std::chrono_literals;

class ListResolver : public Resolver {
 public:
  explicit ListResolver(std::vector<std::string> ips) {
    for (auto& s : ips) ips_.push_back(*netip::Addr::Parse(s));
  }
  bool Invalid() const override { return true; }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr, std::string) override {
    co_return ips_;
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr, std::string) override {
    co_return ips_;
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr, std::string) override {
    co_return ips_;
  }

 private:
  std::vector<netip::Addr> ips_;
};

TEST(Front, ResolvePicksByFamily) {
  asio::io_context io;
  auto mixed =
      std::make_shared<ListResolver>(std::vector<std::string>{"2001:db8::1", "::ffff:10.0.0.1"});
  auto v4 = RunCo(io, ResolveIPWithResolver(Background(), "x.test", mixed));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->String(), "::ffff:10.0.0.1");
  auto v6 = RunCo(io, ResolveIPPrefer6WithResolver(Background(), "x.test", mixed));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "2001:db8::1");
  auto empty = std::make_shared<ListResolver>(std::vector<std::string>{});
  auto none = RunCo(io, ResolveIPWithResolver(Background(), "x.test", empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "couldn't find ip: x.test");
  EXPECT_TRUE(none.error().Is(ErrCouldNotFindIP));
}

TEST(Front, PacketAndStreamRelays) {
  ClearDNS();
  asio::io_context io;
  auto q = dns::NewQuery("a.test.", dns::kTypeA);
  q.header.id = 77;
  auto wire = *dns::Pack(q);
  // No service: SERVFAIL with the question.
  auto fail = RunCo(io, relayDnsPacket(Background(), wire, 0));
  ASSERT_TRUE(fail);
  auto reply = *dns::Unpack(*fail);
  EXPECT_EQ(reply.header.rcode, dns::kRcodeServerFailure);
  EXPECT_EQ(reply.header.id, 77);
  ASSERT_EQ(reply.question.size(), 1u);

  // With a service: answers over a stream until an oversized length ends it.
  auto enh = std::make_shared<dns::ResolverEnhancer>(false, constant::DNSMode::kNormal, nullptr,
                                                     nullptr, nullptr, 1, false);
  auto up = std::make_shared<dns::testing::FakeClient>([](const dns::Msg& m) {
    return Result<dns::Msg>(dns::testing::Reply(m, {{"192.0.2.1", 60}}));
  });
  dns::Resolver::Parts p;
  p.main = {up};
  dns::Resolvers rs{std::make_shared<dns::Resolver>(std::move(p)), nullptr, nullptr};
  InstallDNS(rs, enh, std::make_shared<dns::Service>(dns::newHandler(rs.Main, enh)));
  EXPECT_EQ(ProxyServerResolver(), rs.Main);
  EXPECT_EQ(DirectOutboundResolver(), rs.Main);

  for (size_t bad_len : {20000u, 0u}) {
    auto [client, server] = net::testing::ConnPair(io);
    using namespace asio::experimental::awaitable_operators;
    auto res = RunCo(io,
                     [](net::ConnPtr c, net::ConnPtr s, std::vector<uint8_t> wire,
                        size_t bad_len) -> asio::awaitable<std::pair<Result<void>, std::string>> {
                       std::vector<uint8_t> framed(2 + wire.size());
                       framed[0] = uint8_t(wire.size() >> 8);
                       framed[1] = uint8_t(wire.size());
                       std::copy(wire.begin(), wire.end(), framed.begin() + 2);
                       framed.push_back(uint8_t(bad_len >> 8));
                       framed.push_back(uint8_t(bad_len));
                       auto client = [&]() -> asio::awaitable<std::string> {
                         co_await c->Write(framed);
                         std::vector<uint8_t> buf(512);
                         size_t got = 0;
                         while (got < 2 || got < size_t(2 + ((buf[0] << 8) | buf[1]))) {
                           auto n = co_await c->Read(std::span(buf).subspan(got));
                           if (!n) break;
                           got += *n;
                         }
                         auto m = dns::Unpack(std::span(buf.data() + 2, got - 2));
                         co_return m ? dns::msgToLogString(*m) : "bad";
                       };
                       auto [relay, text] =
                           co_await (RelayDnsConn(Background(), s, 2s) && client());
                       co_return std::pair{std::move(relay), text};
                     }(client, server, wire, bad_len));
    EXPECT_EQ(res.second, "[192.0.2.1] A") << bad_len;
    if (bad_len == 0) {
      EXPECT_FALSE(res.first);  // an empty query does not decode
    } else {
      EXPECT_TRUE(res.first) << res.first.error().Message();
    }
  }
  auto fake = *netip::Addr::Parse("198.18.0.5");
  EXPECT_FALSE(FindHostByIP(fake));
  ClearDNS();
  EXPECT_FALSE(ProxyServerResolver());
}

}  // namespace
}  // namespace quarl::resolver
