#include "proxycore/adapter/inbound/inbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/dialer/keepalive.h"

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

// With connection executors, accepted connections are born on them: one
// executor takes them all; several each get a socket of their own on the
// same port. A listener that does not spread keeps its connections, and a
// closed split listener frees its port at once.
TEST(InboundTest, ConnectionsSpreadOverConnExecutors) {
  namespace asio = boost::asio;
  asio::io_context main_io(1), w1(1), w2(1);
  auto g1 = asio::make_work_guard(w1);
  auto g2 = asio::make_work_guard(w2);
  std::thread t1([&] { w1.run(); }), t2([&] { w2.run(); });
  const asio::any_io_executor e1 = w1.get_executor(), e2 = w2.get_executor(),
                              main_ex = main_io.get_executor();
  auto listen = [&](std::string addr, bool spread = true) {
    auto l = ListenContext(main_io.get_executor(), "tcp", addr, true, spread);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : nullptr;
  };
  auto accept_one = [&](const net::ListenerPtr& l, std::string_view send) {
    asio::ip::tcp::socket client(main_io);
    client.connect({asio::ip::make_address("127.0.0.1"), l->Addr().port});
    asio::write(client, asio::buffer(send));
    auto fut = asio::co_spawn(main_io, l->Accept(), asio::use_future);
    main_io.restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "no connection accepted in time";
        return net::ConnPtr();
      }
      main_io.run_one_for(std::chrono::milliseconds(10));
    }
    auto c = fut.get();
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  };
  auto read = [](net::ConnPtr c) {
    auto op = [](net::ConnPtr c) -> asio::awaitable<std::string> {
      std::array<uint8_t, 16> buf{};
      auto n = co_await c->Read(buf);
      co_return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("error");
    };
    auto ex = c->GetExecutor();
    return asio::co_spawn(ex, op(std::move(c)), asio::use_future).get();
  };

  SetConnExecutors({e1});
  auto single = listen("127.0.0.1:0");
  EXPECT_TRUE(single->Shards().empty());
  auto a = accept_one(single, "one");
  EXPECT_TRUE(a->GetExecutor() == e1);
  EXPECT_EQ(read(a), "one");
  (void)single->Close();

  SetConnExecutors({e1, e2});
  auto split = listen("127.0.0.1:0");
  auto shards = split->Shards();
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_TRUE((shards[0]->GetExecutor() == e1 && shards[1]->GetExecutor() == e2));
  EXPECT_EQ(shards[0]->Addr().port, shards[1]->Addr().port);
  for (int i = 0; i < 6; ++i) {
    auto c = accept_one(split, "m" + std::to_string(i));
    EXPECT_TRUE(c->GetExecutor() == e1 || c->GetExecutor() == e2);
    EXPECT_EQ(read(c), "m" + std::to_string(i));
    EXPECT_EQ(c->RemoteAddr().addr.String(), "127.0.0.1");
  }
  {
    // A worker held up leaves no connection waiting behind it: the other
    // worker takes them all from the shared accept queue.
    std::promise<void> held, release;
    asio::post(w2, [&held, done = release.get_future()] {
      held.set_value();
      done.wait();
    });
    held.get_future().wait();
    for (int i = 0; i < 6; ++i) {
      auto c = accept_one(split, "h" + std::to_string(i));
      if (!c) continue;
      EXPECT_TRUE(c->GetExecutor() == e1);
      EXPECT_EQ(read(c), "h" + std::to_string(i));
    }
    release.set_value();
  }
  auto own = listen("127.0.0.1:0", /*spread=*/false);  // the controller's kind keeps its own
  EXPECT_TRUE(accept_one(own, "kept")->GetExecutor() == main_ex);
  (void)own->Close();

  const uint16_t port = split->Addr().port;
  // A port in use stays refused, also to another split listener.
  auto taken = ListenContext(main_io.get_executor(), "tcp", "127.0.0.1:" + std::to_string(port),
                             true);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("Address already in use"), std::string::npos)
      << taken.error().Message();
  (void)split->Close();
  SetConnExecutors({});
  auto again = listen("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(accept_one(again, "back")->GetExecutor() == main_ex);
  (void)again->Close();

  g1.reset();
  g2.reset();
  w1.stop();
  w2.stop();
  t1.join();
  t2.join();
}

// A proxy port's listening socket carries Nagle's switch and the keep-alive
// settings, which the kernel copies onto each connection it accepts; once the
// settings change, ApplyAcceptedKeepAlive sets them on each connection
// itself. The addresses a connection reports are the kernel's own, on a
// specific, an IPv4 wildcard and a dual-stack wildcard address alike.
TEST(InboundTest, AcceptedConnectionsCarryListenerOptions) {
  namespace asio = boost::asio;
  struct Opts {
    int keepalive, idle, intvl, nodelay;
    bool operator==(const Opts&) const = default;
  };
  auto opts = [](int fd) {
    auto get = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
      return v;
    };
    return Opts{get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
                get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_NODELAY)};
  };
  auto fmt_opts = [](const Opts& o) {
    return "keepalive " + std::to_string(o.keepalive) + " idle " + std::to_string(o.idle) +
           " intvl " + std::to_string(o.intvl) + " nodelay " + std::to_string(o.nodelay);
  };
  asio::io_context io(1);
  auto accept_one = [&](const net::ListenerPtr& l, asio::ip::tcp::socket& client) {
    client.connect({asio::ip::make_address("127.0.0.1"), l->Addr().port});
    auto fut = asio::co_spawn(io, l->Accept(), asio::use_future);
    io.restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) return net::ConnPtr();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    auto c = fut.get();
    return c ? *c : nullptr;
  };
  auto kernel_addr = [](const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    return net::Socksaddr{a.is_v4() ? netip::Addr::From4(a.to_v4().to_bytes())
                                    : netip::Addr::From16(a.to_v6().to_bytes()),
                          {},
                          ep.port()};
  };
  // Default settings are in force when each listener opens.
  struct Case {
    const char* address;
    std::function<void()> change;  // after the listener opened; null: none
    Opts want;
  };
  const Case cases[] = {
      {"127.0.0.1:0", nullptr, {1, 15, 15, 1}},
      {"0.0.0.0:0", nullptr, {1, 15, 15, 1}},
      {":0", nullptr, {1, 15, 15, 1}},
      {"127.0.0.1:0", [] { keepalive::SetKeepAliveIdle(std::chrono::seconds(40)); }, {1, 40, 15, 1}},
      {"127.0.0.1:0", [] { keepalive::SetKeepAliveInterval(std::chrono::seconds(7)); },
       {1, 15, 7, 1}},
      {"127.0.0.1:0", [] { keepalive::SetDisableKeepAlive(true); }, {0, 15, 15, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.address) + (tc.change ? " changed" : ""));
    keepalive::SetKeepAliveIdle({});
    keepalive::SetKeepAliveInterval({});
    keepalive::SetDisableKeepAlive(false);
    auto l = ListenContext(io.get_executor(), "tcp", tc.address, /*plain=*/true, /*spread=*/false,
                           /*keep_alive=*/true);
    ASSERT_TRUE(l) << l.error().Message();
    if (tc.change) tc.change();
    asio::ip::tcp::socket client(io);
    auto c = accept_one(*l, client);
    ASSERT_NE(c, nullptr);
    auto& tcp = static_cast<net::TCPConn&>(*c);
    ApplyAcceptedKeepAlive(c.get());
    EXPECT_EQ(fmt_opts(opts(tcp.NativeHandle())), fmt_opts(tc.want));
    EXPECT_EQ(c->LocalAddr().String(), kernel_addr(tcp.Socket().local_endpoint()).String());
    EXPECT_EQ(c->RemoteAddr().String(), kernel_addr(tcp.Socket().remote_endpoint()).String());
    EXPECT_EQ(c->RemoteAddr().port, client.local_endpoint().port());
    (void)c->Close();
    (void)(*l)->Close();
  }
  keepalive::SetKeepAliveIdle({});
  keepalive::SetKeepAliveInterval({});
  keepalive::SetDisableKeepAlive(false);
}

}  // namespace
}  // namespace quarl::inbound
