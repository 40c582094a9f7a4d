#include "proxycore/component/dialer/dialer.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/component/dialer/tfo.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/component/resolver/hosts.h"
#include "tests/testing/require.h"

namespace quarl::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

// Dials for real through the socket dialer after a per-family delay, or
// fails after it; records the networks it was asked for.
class DelayDialer final : public NetDialer {
 public:
  struct Plan {
    std::chrono::milliseconds delay{0};
    bool fail = false;
  };
  Plan v4, v6;
  std::vector<std::string> networks;

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    std::string address) override {
    networks.push_back(network);
    bool is6 = address.starts_with("[");
    Plan p = is6 ? v6 : v4;
    asio::steady_timer t(co_await asio::this_coro::executor, p.delay);
    co_await t.async_wait(asio::use_awaitable);
    if (p.fail) co_return Unexpected(Error(is6 ? "v6 refused" : "v4 refused"));
    co_return co_await SocketDialer().DialContext(ctx, network, address);
  }
};

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acc4_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = acc4_->local_endpoint().port();
    boost::system::error_code ec;
    acc6_.emplace(io_);
    acc6_->open(asio::ip::tcp::v6());
    acc6_->set_option(asio::ip::v6_only(true));
    acc6_->bind({asio::ip::make_address("::1"), port}, ec);
    if (ec) QUARL_SKIP_OR_FAIL() << "no ::1 on this host";
    acc6_->listen();
    port_ = std::to_string(port);
    trie::DomainTrie<resolver::HostValue> t;
    t.Insert("dual.test", *resolver::NewHostValue(std::vector<std::string>{"::ffff:127.0.0.1", "::1"}));
    t.Insert("v4.test", *resolver::NewHostValue("127.0.0.1"));
    resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(std::move(t)));
  }
  void TearDown() override {
    resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>());
    SetTcpConcurrent(false);
    SetDefaultSocketHook(nullptr);
  }
  Result<net::ConnPtr> Dial(std::string network, std::string host, std::vector<Option> opts) {
    return RunCo(io_, DialContext(Background(), network, host + ":" + port_, std::move(opts)));
  }

  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acc4_, acc6_;
  std::string port_;
};

TEST_F(DialerTest, DualStackRace) {
  struct Case {
    const char* name;
    const char* host;
    Option prefer;
    DelayDialer::Plan v4, v6;
    int want_family;  // 4, 6, or 0 for an error
    std::chrono::milliseconds min, max;
  } cases[] = {
      // The fallback family's success waits for the first tick...
      {"v6 early, v4 slow", "dual.test", WithPreferIPv4(), {600ms}, {50ms}, 6, 280ms, 550ms},
      // ...or for the primary family to fail.
      {"v6 early, v4 fails", "dual.test", WithPreferIPv4(), {100ms, true}, {50ms}, 6, 90ms, 250ms},
      // A primary success before the tick wins over a held fallback.
      {"v4 wins at 200ms", "dual.test", WithPreferIPv4(), {200ms}, {50ms}, 4, 190ms, 290ms},
      // Only IPv4 answers with IPv6 preferred: returned when the queue closes.
      {"only fallback family", "v4.test", WithPreferIPv6(), {50ms}, {}, 4, 40ms, 250ms},
      // No preference: the first success of either family.
      {"no preference", "dual.test", nullptr, {150ms}, {20ms}, 6, 10ms, 140ms},
      {"both fail", "dual.test", WithPreferIPv6(), {10ms, true}, {30ms, true}, 0, 0ms, 250ms},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<DelayDialer>();
    fake->v4 = c.v4;
    fake->v6 = c.v6;
    auto start = std::chrono::steady_clock::now();
    auto r = Dial("tcp", c.host, {c.prefer, WithNetDialer(fake)});
    auto took = std::chrono::steady_clock::now() - start;
    if (c.want_family == 0) {
      ASSERT_FALSE(r) << c.name;
      // Primary family's error first, each wrapped.
      EXPECT_EQ(r.error().Message(), "connect failed: v6 refused\nconnect failed: v4 refused")
          << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)->RemoteAddr().addr.Is4() ? 4 : 6, c.want_family) << c.name;
    EXPECT_GE(took, c.min) << c.name;
    EXPECT_LE(took, c.max) << c.name;
    (void)(*r)->Close();
  }
}

TEST_F(DialerTest, LoserIsClosed) {
  // IPv6 connects first and is held; IPv4 wins: the held IPv6 connection
  // must be closed so its peer sees end of stream.
  auto fake = std::make_shared<DelayDialer>();
  fake->v4 = {150ms};
  fake->v6 = {10ms};
  auto r = Dial("tcp", "dual.test", {WithPreferIPv4(), WithNetDialer(fake)});
  ASSERT_TRUE(r);
  auto peer6 = acc6_->accept();
  std::array<char, 1> b;
  boost::system::error_code ec;
  peer6.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(DialerTest, Errors) {
  auto fake = std::make_shared<DelayDialer>();
  EXPECT_EQ(Dial("ip", "v4.test", {}).error().Message(), "invalided network stack");
  EXPECT_EQ(RunCo(io_, DialContext(Background(), "tcp", "v4.test", {})).error().Message(),
            "address v4.test: missing port in address");
  EXPECT_EQ(Dial("tcp", "[::1]", {WithOnlySingleStack(true)}).error().Message(),
            "dns resolve failed: ip version error");
  // A closed port: every attempt's error is reported.
  acc4_->close();
  auto r = Dial("tcp4", "127.0.0.1", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("dial tcp4 127.0.0.1:"), std::string::npos);
  // Single stack IPv6 from "tcp": only IPv6 is looked up and dialled.
  ASSERT_TRUE(Dial("tcp", "dual.test", {WithOnlySingleStack(false), WithNetDialer(fake)}));
  EXPECT_EQ(fake->networks, std::vector<std::string>{"tcp6"});
}

// "udp" dials a datagram socket fixed to the peer, not a stream: a UDP echo
// answers each write with one read.
TEST(UdpDial, DatagramsReachAUdpPeer) {
  asio::io_context io;
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  std::thread peer([&] {
    std::array<char, 64> b;
    asio::ip::udp::endpoint from;
    size_t n = echo.receive_from(asio::buffer(b), from);
    echo.send_to(asio::buffer(b.data(), n), from);
  });
  auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await DialContext(Background(), "udp", addr, {});
    if (!c) co_return "dial: " + c.error().Message();
    std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    auto w = co_await (*c)->Write(ping);
    if (!w) co_return "write: " + w.error().Message();
    std::array<uint8_t, 64> buf;
    auto n = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    if (!n) co_return "read: " + n.error().Message();
    co_return std::string(buf.begin(), buf.begin() + *n);
  }());
  peer.join();
  EXPECT_EQ(got, "ping");
}

TEST_F(DialerTest, ConcurrentSingleStackTakesFirstSuccess) {
  SetTcpConcurrent(true);
  EXPECT_TRUE(GetTcpConcurrent());
  auto fake = std::make_shared<DelayDialer>();
  fake->v4 = {10ms};
  fake->v6 = {10ms, true};
  auto r = Dial("tcp", "dual.test", {WithNetDialer(fake)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->RemoteAddr().addr.Is4());
}

TEST_F(DialerTest, SocketHookReplacesBindingAndFastOpen) {
  std::vector<std::string> seen;
  SetDefaultSocketHook([&](const std::string& network, const std::string& address, int) {
    seen.push_back(network + " " + address);
    return Result<void>{};
  });
  auto r = Dial("tcp4", "127.0.0.1", {WithTFO(true), WithInterface("no-such-if")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(dynamic_cast<TFOConn*>(r->get()), nullptr);  // connected already
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 127.0.0.1:" + port_});

  SetDefaultSocketHook([](const std::string&, const std::string&, int) -> Result<void> {
    return Unexpected(Error("host says no"));
  });
  EXPECT_EQ(Dial("tcp4", "127.0.0.1", {}).error().Message(), "host says no");
  SetDefaultSocketHook(nullptr);
  EXPECT_EQ(Dial("tcp4", "127.0.0.1", {WithInterface("no-such-if")}).error().Message(),
            "interface not found");
}

// A dialled connection waits for its peer's bytes only: left registered for
// writability (as waiting for the connection leaves it), every wait for a
// reply would wake its thread once more for nothing.
TEST_F(DialerTest, DialledConnectionIsWatchedForReadsOnly) {
  auto r = Dial("tcp4", "127.0.0.1", {});
  ASSERT_TRUE(r) << r.error().Message();
  auto* tcp = dynamic_cast<net::TCPConn*>(r->get());
  ASSERT_NE(tcp, nullptr);
  const uint32_t events = net::testing::EpollEvents(tcp->NativeHandle());
  EXPECT_TRUE(events & EPOLLIN) << std::hex << events;
  EXPECT_FALSE(events & EPOLLOUT) << std::hex << events;
  // And it still carries bytes both ways.
  auto server = acc4_->accept();
  const std::string hello = "hello";
  ASSERT_TRUE(RunCo(io_, (*r)->Write({reinterpret_cast<const uint8_t*>(hello.data()), 5})));
  std::array<char, 5> got{};
  asio::read(server, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 5), hello);
  asio::write(server, asio::buffer(std::string("back")));
  std::array<uint8_t, 4> back{};
  auto n = RunCo(io_, (*r)->Read(back));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(back.begin(), back.begin() + *n), "back");
}

// A connect the peer never answers ends when its context does, with the
// context's error: a listener whose accept queue is full drops every new SYN.
TEST(SocketDialerTest, ContextEndCutsAConnectShort) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  asio::io_context io;
  {
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    auto r = RunCo(io, SocketDialer().DialContext(ctx, "tcp4", address));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
    cancel();
  }
  {
    // Cancelled from another thread while the connect waits.
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&ctx, cancel] {
      ctx->BlockUntilDone(20ms);
      cancel();
    });
    auto r = RunCo(io, SocketDialer().DialContext(ctx, "tcp4", address));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  }
  ::close(filler);
  ::close(lfd);
}

// A connect that has to wait for its peer (the listener's full accept queue
// drops the first SYN; the retransmitted one gets in once the queue has
// room) ends connected, watched for reads only, and carries bytes.
TEST(SocketDialerTest, ConnectThatWaitsEndsWatchedForReadsOnly) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  asio::io_context io;
  std::optional<Result<net::ConnPtr>> r;
  asio::co_spawn(io, SocketDialer().DialContext(Background(), "tcp4", address),
                 [&](std::exception_ptr, Result<net::ConnPtr> v) { r.emplace(std::move(v)); });
  io.run_for(100ms);  // the dial waits for the dropped SYN's retransmission
  ::close(::accept(lfd, nullptr, nullptr));  // room for it
  while (!r && io.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r) << r->error().Message();
  const int fd = net::Cast<net::TCPConn>(r->value().get())->NativeHandle();
  const uint32_t events = net::testing::EpollEvents(fd);
  EXPECT_TRUE(events & EPOLLIN) << std::hex << events;
  EXPECT_FALSE(events & EPOLLOUT) << std::hex << events;
  int server = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string hello = "hello";
  ASSERT_TRUE(RunCo(io, (*r)->get()->Write({reinterpret_cast<const uint8_t*>(hello.data()), 5})));
  char got[5] = {};
  ASSERT_EQ(::recv(server, got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), hello);
  ::close(server);
  ::close(filler);
  ::close(lfd);
}

TEST(Controls, ChainRunsInOrderAndStopsOnError) {
  std::string order;
  SocketDialerSettings s;
  s.control = [&](auto&, auto&, int) {
    order += "caller,";
    return Result<void>{};
  };
  AddControlToDialer(s, [&](auto&, auto&, int) -> Result<void> {
    order += "second,";
    return Unexpected(Error("stop"));
  });
  AddControlToDialer(s, [&](auto&, auto&, int) {
    order += "third,";
    return Result<void>{};
  });
  EXPECT_EQ(RunControls(s, Background(), "tcp4", "1.2.3.4:80", -1).error().Message(), "stop");
  EXPECT_EQ(order, "caller,second,");
}

TEST(Controls, BindControlSkipsNonGlobalDestinations) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto c = BindControl("definitely-not-an-if");
  EXPECT_TRUE(c("tcp4", "127.0.0.1:80", fd));
  EXPECT_TRUE(c("tcp6", "[fe80::1]:80", fd));
  // Private addresses count as global unicast: the bind is attempted.
  EXPECT_FALSE(c("tcp4", "192.168.1.10:80", fd));
  ::close(fd);
}

// ---- Fast Open connection ----

// A dial function that connects to a listener after `delay`.
struct SlowDial {
  asio::ip::tcp::endpoint ep;
  std::chrono::milliseconds delay;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  bool fail_first = false;
  asio::awaitable<Result<net::ConnPtr>> operator()(ContextPtr, std::vector<uint8_t> early) const {
    int n = ++*calls;
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    if (fail_first && n == 1) co_return Unexpected(Error("refused"));
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(ep, asio::use_awaitable);
    auto c = net::NewTCPConn(std::move(s));
    if (!early.empty()) (void)co_await c->Write(early);
    co_return c;
  }
};

TEST(TFOConnTest, FirstWriteConnectsAndCarriesData) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  SlowDial d{acc.local_endpoint(), 10ms};
  d.fail_first = true;
  auto c = std::make_shared<TFOConn>(io.get_executor(), d);
  EXPECT_TRUE(c->NeedHandshake());
  EXPECT_FALSE(c->RemoteAddr().IsValid());
  EXPECT_TRUE(c->SetReadDeadline(net::Clock::now()));  // dropped
  std::vector<uint8_t> data(100, 'x');
  EXPECT_EQ(RunCo(io, c->Write(data)).error().Message(), "refused");
  EXPECT_TRUE(c->NeedHandshake());
  EXPECT_EQ(*RunCo(io, c->Write(data)), 100u);  // retried with its own data
  EXPECT_FALSE(c->NeedHandshake());
  auto peer = acc.accept();
  std::vector<uint8_t> got(100);
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(*d.calls, 2);
  (void)c->Close();
  EXPECT_TRUE(RunCo(io, c->Write(data)).error().Is(net::deadline::ErrClosedPipe));
}

TEST(TFOConnTest, ReadWaitsForConnectOrGivesUnexpectedEOF) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Taken before the connection arms its 100 ms wait, so a slow start
  // cannot make the wait look shorter.
  auto start = std::chrono::steady_clock::now();
  auto c = std::make_shared<TFOConn>(io.get_executor(), SlowDial{acc.local_endpoint(), 0ms}, 100ms);
  std::array<uint8_t, 8> buf;
  EXPECT_TRUE(RunCo(io, c->Read(buf)).error().Is(ErrUnexpectedEOF));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  // Close wakes a waiting read.
  auto c2 = std::make_shared<TFOConn>(io.get_executor(), SlowDial{acc.local_endpoint(), 0ms});
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](auto) { (void)c2->Close(); });
  EXPECT_TRUE(RunCo(io, c2->Read(buf)).error().Is(ErrUnexpectedEOF));
}

TEST(TFOConnTest, CloseDuringConnectClosesTheNewSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = std::make_shared<TFOConn>(io.get_executor(), SlowDial{acc.local_endpoint(), 50ms});
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { (void)c->Close(); });
  std::vector<uint8_t> data{1, 2, 3};
  EXPECT_FALSE(RunCo(io, c->Write(data)));
  EXPECT_EQ(c->Upstream(), nullptr);
  // The socket made after the Close was closed, not kept: its peer sees the
  // early data and then end of stream.
  auto peer = acc.accept();
  std::array<uint8_t, 8> b;
  boost::system::error_code ec;
  size_t n = asio::read(peer, asio::buffer(b), ec);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace quarl::dialer
