#include "proxycore/transport/hysteria/core/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/hysteria/conns/udp/obfs_conn.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "tests/testing/hysteria_server.h"

namespace quarl::hysteria {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;

net::PacketConnPtr Loopback(asio::io_context& io) {
  return net::NewEnhanceUDPConn(ip::udp::socket(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
}

// A server, a TCP echo origin and a UDP echo, all on one io_context.
struct Bed {
  asio::io_context io;
  std::shared_ptr<testing::Server> server;
  ip::tcp::acceptor origin{io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)};
  net::PacketConnPtr echo = Loopback(io);
  int sockets = 0;
  uint64_t installed_rate = 0;

  explicit Bed(testing::ServerOptions so, obfs::ObfuscatorPtr ob = nullptr) {
    auto pc = Loopback(io);
    if (ob) pc = NewObfsUDPConn(pc, ob);
    server = *testing::Server::Start(pc, quic::testing::ServerTls({"hysteria"}), so);
    asio::co_spawn(io, Origin(), asio::detached);
    asio::co_spawn(io, Echo(), asio::detached);
  }
  ~Bed() {
    server->Close();
    (void)echo->Close();
    boost::system::error_code ec;
    origin.close(ec);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  asio::awaitable<void> Origin() {
    for (;;) {
      auto [ec, s] = co_await origin.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, [c = net::NewTCPConn(std::move(s))]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto n = co_await c->Read(b);
          if (!n || !co_await c->Write(std::span(b).first(*n))) co_return;
        }
      }, asio::detached);
    }
  }
  asio::awaitable<void> Echo() {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto p = co_await echo->ReadFrom(b);
      if (!p) co_return;
      (void)co_await echo->WriteTo(std::span(b).first(p->n), p->from);
    }
  }
  ClientOptions Options(std::string auth) {
    ClientOptions o;
    o.server_addr = server->Addr().String();
    o.send_bps = 10'000'000;
    o.recv_bps = 20'000'000;
    o.auth = std::move(auth);
    o.tls = quic::testing::ClientTls({"hysteria"});
    o.congestion_factory = [this](uint64_t bps) -> std::shared_ptr<quic::congestion::CongestionController> {
      installed_rate = bps;
      return nullptr;  // keep the transport's own: only the rate is checked
    };
    return o;
  }
  PacketDialer Dialer() {
    PacketDialer d;
    d.RemoteAddr = [this](std::string) -> asio::awaitable<Result<netip::AddrPort>> {
      co_return server->Addr().AddrPort();
    };
    d.ListenPacket = [this](netip::AddrPort) -> asio::awaitable<Result<net::PacketConnPtr>> {
      ++sockets;
      co_return Loopback(io);
    };
    return d;
  }
};

asio::awaitable<std::string> RoundTrip(net::ConnPtr c, std::string text) {
  if (auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !w) {
    co_return "write: " + w.error().Message();
  }
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.size() < text.size()) {
    auto n = co_await c->Read(b);
    if (!n) co_return n.error().Message();
    got.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return got;
}

TEST(HysteriaClient, TCPAndUDPThroughTheServer) {
  auto key = std::make_shared<obfs::XPlusObfuscator>("obfs-key");
  testing::ServerOptions so;
  so.auth = "pw";
  so.max_recv_bps = 5'000'000;
  Bed bed(so, key);
  auto opts = bed.Options("pw");
  opts.obfuscator = key;
  Client c(opts);
  RunCo(bed.io, [&]() -> asio::awaitable<void> {
    auto s = co_await c.DialTCP("127.0.0.1", bed.origin.local_endpoint().port(), bed.Dialer());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    EXPECT_EQ(co_await RoundTrip(*s, std::string(100000, 'x')), std::string(100000, 'x'));
    EXPECT_EQ(bed.server->stats().last_client_send, 10'000'000u);
    EXPECT_EQ(bed.server->stats().last_client_recv, 20'000'000u);
    EXPECT_EQ(bed.installed_rate, 5'000'000u) << "the rate the server accepts";

    auto u = co_await c.DialUDP(bed.Dialer());
    EXPECT_TRUE(u);
    if (!u) co_return;
    const auto to = bed.echo->LocalAddr();
    std::vector<uint8_t> buf(5000);
    // 3000 bytes do not fit one datagram: fragments each way.
    for (size_t size : {5u, 3000u}) {
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13);
      EXPECT_TRUE(co_await (*u)->WriteTo(data, to));
      auto p = co_await (*u)->ReadFrom(buf);
      EXPECT_TRUE(p);
      if (!p) co_return;
      EXPECT_EQ(std::vector(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(p->n)), data);
      EXPECT_EQ(p->from, to);
    }
    // A session whose stream the server ends is over; another one on the
    // same connection works.
    auto u2 = co_await c.DialUDP(bed.Dialer());
    EXPECT_TRUE(u2);
    if (!u2) co_return;
    bed.server->CloseUDPStreams();
    auto ended = co_await (*u2)->ReadFrom(buf);
    EXPECT_FALSE(ended);
    if (!ended) {
      EXPECT_EQ(ended.error().Message(), "closed");
    }
    u = co_await c.DialUDP(bed.Dialer());
    EXPECT_TRUE(u);
    if (!u) co_return;
    const std::vector<uint8_t> two = {'h', 'i'};
    EXPECT_TRUE(co_await (*u)->WriteTo(two, to));
    auto hi = co_await (*u)->ReadFrom(buf);
    EXPECT_TRUE(hi && hi->n == 2);
    EXPECT_EQ(bed.server->stats().connections, 1) << "streams and sessions share one connection";
    EXPECT_EQ(bed.sockets, 1);

    // The server restarts: a UDP session of the old connection ends, and
    // the next dial connects anew within the same call.
    bed.server->DropConnections();
    auto end = co_await (*u)->ReadFrom(buf);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().Message(), "closed");
    }
    auto again = co_await c.DialTCP("127.0.0.1", bed.origin.local_endpoint().port(), bed.Dialer());
    EXPECT_TRUE(again) << again.error().Message();
    if (again) {
      EXPECT_EQ(co_await RoundTrip(*again, "after"), "after");
    }
    EXPECT_EQ(bed.server->stats().connections, 2);

    (void)c.Close();
    auto closed = co_await c.DialTCP("127.0.0.1", 1, bed.Dialer());
    EXPECT_EQ(closed.error().Message(), "closed");
    auto closed_udp = co_await c.DialUDP(bed.Dialer());
    EXPECT_EQ(closed_udp.error().Message(), "closed");
    EXPECT_EQ(bed.sockets, 2) << "nothing dialled after Close";
  }());
}

// The QUIC connection on an executor of its own (another thread), the
// streams used from the caller's, the server's TCP legs on a third: bytes
// both ways, the connection's addresses, and the caller's executor named as
// the stream's own.
TEST(HysteriaClient, ConnectionOnAnotherExecutor) {
  asio::io_context quic_io, relay_io;
  auto work = asio::make_work_guard(quic_io);
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread quic_thread([&] { quic_io.run(); });
  std::thread relay_thread([&] { relay_io.run(); });
  testing::ServerOptions so;
  so.auth = "pw";
  so.relay = relay_io.get_executor();
  std::optional<Bed> bed_storage(std::in_place, so);
  Bed& bed = *bed_storage;
  auto opts = bed.Options("pw");
  opts.executors = [&] { return asio::any_io_executor(quic_io.get_executor()); };
  auto dialer = bed.Dialer();
  dialer.ListenPacket = [](netip::AddrPort) -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return net::NewEnhanceUDPConn(ip::udp::socket(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
  };
  {
    Client c(opts);
    RunCo(bed.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto s = co_await c.DialTCP("127.0.0.1", bed.origin.local_endpoint().port(), dialer);
        EXPECT_TRUE(s) << s.error().Message();
        if (!s) co_return;
        EXPECT_TRUE((*s)->GetExecutor() == co_await asio::this_coro::executor);
        EXPECT_EQ((*s)->RemoteAddr(), bed.server->Addr());
        const std::string big(200000, static_cast<char>('a' + i));
        const std::string got = co_await RoundTrip(*s, big);
        EXPECT_TRUE(got == big) << "round " << i << ": " << got.substr(0, 64);
        (void)(*s)->Close();
      }
    }());
    (void)c.Close();
  }
  bed_storage.reset();
  work.reset();
  relay_work.reset();
  quic_io.run_for(std::chrono::milliseconds(100));
  quic_io.stop();
  relay_io.stop();
  quic_thread.join();
  relay_thread.join();
}

TEST(HysteriaClient, RefusalsAndLimits) {
  quic::TransportConfig small;
  small.max_streams_bidi = 2;  // the control stream and one more
  testing::ServerOptions so;
  so.auth = "pw";
  so.refuse_host = "blocked.test";
  so.transport = small;
  Bed bed(so);
  RunCo(bed.io, [&]() -> asio::awaitable<void> {
    // A wrong password: the server's message, nothing kept, tried again.
    Client wrong(bed.Options("nope"));
    for (int i = 1; i <= 2; ++i) {
      auto s = co_await wrong.DialTCP("127.0.0.1", 1, bed.Dialer());
      EXPECT_FALSE(s);
      if (!s) {
        EXPECT_EQ(s.error().Message(), "auth error: wrong password");
        EXPECT_TRUE(s.error().Is(ErrAuth));
      }
      EXPECT_EQ(bed.server->stats().refused, i);
    }
    EXPECT_EQ(bed.installed_rate, 0u) << "no controller on a refusal";

    // A server that cannot be reached: the dial's error, and no socket.
    Client lost(bed.Options("pw"));
    auto nowhere = bed.Dialer();
    nowhere.RemoteAddr = [](std::string) -> asio::awaitable<Result<netip::AddrPort>> {
      co_return Unexpected(Error("lookup nowhere.test: no such host"));
    };
    const int before = bed.sockets;
    auto un = co_await lost.DialTCP("127.0.0.1", 1, nowhere);
    EXPECT_FALSE(un);
    if (!un) {
      EXPECT_EQ(un.error().Message(), "lookup nowhere.test: no such host");
    }
    EXPECT_EQ(bed.sockets, before);

    Client c(bed.Options("pw"));
    // The stream limit: one open stream, the next fails at once and the
    // connection stays.
    auto s1 = co_await c.DialTCP("127.0.0.1", bed.origin.local_endpoint().port(), bed.Dialer());
    EXPECT_TRUE(s1) << s1.error().Message();
    auto s2 = co_await c.DialTCP("127.0.0.1", bed.origin.local_endpoint().port(), bed.Dialer());
    EXPECT_FALSE(s2);
    if (!s2) {
      EXPECT_TRUE(s2.error().Is(quic::ErrStreamLimit)) << s2.error().Message();
    }
    EXPECT_EQ(bed.server->stats().connections, 3);  // the two refused ones and this
    s1 = Unexpected(ErrClosed);

    Client c2(bed.Options("pw"));
    auto r = co_await c2.DialTCP("blocked.test", 80, bed.Dialer());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "connection rejected: blocked");
    }

    // Fast open: the stream comes back first, the refusal at the first Read.
    auto fo = bed.Options("pw");
    fo.fast_open = true;
    Client f(fo);
    auto s = co_await f.DialTCP("blocked.test", 80, bed.Dialer());
    EXPECT_TRUE(s);
    if (!s) co_return;
    std::vector<uint8_t> b(16);
    auto n = co_await (*s)->Read(b);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "connection rejected: blocked");
    }
  }());
}

}  // namespace
}  // namespace quarl::hysteria
