#include "proxycore/adapter/inbound/inbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace quarl::inbound {
namespace {

std::vector<netip::Prefix> P(std::initializer_list<const char*> l) {
  std::vector<netip::Prefix> out;
  for (auto* s : l) out.push_back(*netip::Prefix::Parse(s));
  return out;
}

net::Socksaddr A(const char* hostport) { return *net::Socksaddr::Parse(hostport); }

TEST(InboundTest, SocksAddressIntoRecord) {
  constant::Metadata m;
  ParseSocksAddr(*socks5::ParseAddr("example.com..:443"), m);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 443);

  std::string long_name(253, 'a');
  constant::Metadata l;
  ParseSocksAddr(*socks5::ParseAddr(long_name + ":8080"), l);
  EXPECT_EQ(l.Host, long_name);
  EXPECT_EQ(l.DstPort, 8080);

  constant::Metadata v6;
  ParseSocksAddr(socks5::Addr{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80},
                 v6);
  EXPECT_EQ(v6.DstIP.String(), "10.0.0.1");

  constant::Metadata h;
  ASSERT_TRUE(ParseHTTPAddr("[2001:db8::1]", h));
  EXPECT_EQ(h.DstIP.String(), "2001:db8::1");
  EXPECT_EQ(h.DstPort, 80);
}

TEST(InboundTest, AccessGate) {
  SetAllowedIPs(P({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs(P({"192.168.1.0/24"}));
  struct Case {
    const char* addr;
    bool admitted;
  } cases[] = {
      {"192.168.1.7:1", false},
      {"10.0.0.2:1", true},
      {"[::1]:1", true},
      {"[::ffff:192.168.1.7]:1", false},
      {"example.com:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRemoteAddrDisAllowed(A(c.addr)), c.admitted) << c.addr;
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(A("10.0.0.2:1")));
  SetDisAllowedIPs({});

  SetSkipAuthPrefixes(P({"127.0.0.0/8", "fe80::/10"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(A("[::ffff:127.0.0.1]:5")));
  EXPECT_TRUE(SkipAuthRemoteAddr(A("[fe80::1%eth0]:5")));
  EXPECT_FALSE(SkipAuthRemoteAddr(A("10.0.0.1:5")));
  SetSkipAuthPrefixes({});
}

TEST(InboundTest, PreResolve) {
  struct Case {
    const char* network;
    const char* addr;
    const char* want;  // nullptr: error
  } cases[] = {
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"udp", ":7890", ":7890"},
      {"tcp", "10.0.0.1:1", "10.0.0.1:1"},
      {"tcp", "myhost:7890", nullptr},
      {"unix", "myhost:7890", "myhost:7890"},
  };
  for (const auto& c : cases) {
    auto r = PreResolve(c.network, c.addr);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("invalid network address: ") + c.addr);
    } else {
      ASSERT_TRUE(r) << c.addr;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Accepted connections are born on the connection executors in turn and
// serve their bytes there; without them they stay on the listener's.
TEST(InboundTest, ConnectionsSpreadOverConnExecutors) {
  namespace asio = boost::asio;
  asio::io_context main_io(1), w1(1), w2(1);
  auto listen = [&](bool spread = true) {
    auto l = ListenContext(main_io.get_executor(), "tcp", "127.0.0.1:0", true, spread);
    EXPECT_TRUE(l) << l.error().Message();
    return *l;
  };
  auto accept_one = [&](const net::ListenerPtr& l, std::string_view send) {
    asio::ip::tcp::socket client(main_io);
    client.connect({asio::ip::make_address("127.0.0.1"), l->Addr().port});
    asio::write(client, asio::buffer(send));
    auto fut = asio::co_spawn(main_io, l->Accept(), asio::use_future);
    main_io.restart();
    main_io.run_one();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) main_io.run_one();
    auto c = fut.get();
    EXPECT_TRUE(c);
    return *c;
  };
  auto read_on = [](asio::io_context& io, net::ConnPtr c) {
    auto read = [](net::ConnPtr c) -> asio::awaitable<std::string> {
      std::array<uint8_t, 16> buf{};
      auto n = co_await c->Read(buf);
      co_return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("error");
    };
    auto fut = asio::co_spawn(io, read(std::move(c)), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };

  SetConnExecutors({w1.get_executor(), w2.get_executor()});
  auto l = listen();
  auto a = accept_one(l, "one");
  auto b = accept_one(l, "two");
  auto own = listen(/*spread=*/false);  // the controller's kind keeps its own
  auto kept = accept_one(own, "four");
  SetConnExecutors({});
  auto c = accept_one(l, "three");
  const asio::any_io_executor e1 = w1.get_executor(), e2 = w2.get_executor();
  EXPECT_TRUE((a->GetExecutor() == e1 && b->GetExecutor() == e2) ||
              (a->GetExecutor() == e2 && b->GetExecutor() == e1));
  EXPECT_TRUE(c->GetExecutor() == asio::any_io_executor(main_io.get_executor()));
  EXPECT_TRUE(kept->GetExecutor() == asio::any_io_executor(main_io.get_executor()));
  (void)own->Close();
  EXPECT_EQ(read_on(a->GetExecutor() == e1 ? w1 : w2, a), "one");
  EXPECT_EQ(read_on(b->GetExecutor() == e1 ? w1 : w2, b), "two");
  EXPECT_EQ(a->RemoteAddr().addr.String(), "127.0.0.1");
  (void)l->Close();
}

}  // namespace
}  // namespace quarl::inbound
