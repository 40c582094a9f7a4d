#include "proxycore/transport/kcptun/kcptun.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/kcptun/testing.h"

namespace quarl::kcptun {
namespace {

namespace ip = asio::ip;

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return std::make_shared<net::EnhanceUDPConn>(std::move(s));
}

// Drops every `every`-th datagram it sends (a fixed pattern).
class LossyConn : public net::PacketConn {
 public:
  LossyConn(net::PacketConnPtr inner, int every) : inner_(std::move(inner)), every_(every) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    if (++n_ % every_ == 0) {
      ++dropped;
      co_return b.size();
    }
    co_return co_await inner_->WriteTo(b, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::atomic<int> dropped{0};

 private:
  net::PacketConnPtr inner_;
  int every_;
  int n_ = 0;
};

asio::awaitable<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write({buf.data(), *n})) break;
  }
  (void)c->Close();
}

struct Fixture {
  asio::io_context io;
  net::PacketConnPtr server_pc = Udp(io);
  std::shared_ptr<Server> server;
  void Serve(Config c) {
    server = std::make_shared<Server>(c);
    auto srv = server;
    auto pc = server_pc;
    asio::co_spawn(
        io,
        [srv, pc]() -> asio::awaitable<void> {
          co_await srv->Serve(pc, [](net::ConnPtr s) {
            asio::co_spawn(s->GetExecutor(), Echo(s), asio::detached);
          });
        },
        asio::detached);
  }
  DialFunc Dialer(std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr) {
    return [this, wrap]() -> asio::awaitable<Result<PacketDial>> {
      net::PacketConnPtr pc = Udp(io);
      if (wrap) pc = wrap(pc);
      co_return PacketDial{pc, server_pc->LocalAddr()};
    };
  }
};

asio::awaitable<void> RoundTrip(net::ConnPtr s, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  auto w = co_await s->Write(data);
  EXPECT_TRUE(w);
  std::vector<uint8_t> got(size);
  auto r = co_await net::io::ReadFull(*s, got);
  EXPECT_TRUE(r);
  EXPECT_EQ(got, data);
}

TEST(KcptunTest, DefaultsFillAndPresetsApply) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "my own passkey");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion),
            std::make_tuple(int64_t{0}, int64_t{30}, int64_t{2}, int64_t{1}));
  EXPECT_EQ(std::tie(c.Conn, c.MTU, c.SndWnd, c.RcvWnd, c.DataShard, c.ParityShard, c.KeepAlive),
            std::make_tuple(int64_t{1}, int64_t{1350}, int64_t{128}, int64_t{512}, int64_t{10},
                            int64_t{3}, int64_t{10}));
  // Keep-alive 10 s with a 30 s time-out; three intervals from 30 s on.
  for (auto [keepalive, timeout] : {std::pair{0, 30}, std::pair{10, 30}, std::pair{20, 30},
                                    std::pair{29, 30}, std::pair{30, 90}, std::pair{40, 120}}) {
    Config k;
    k.KeepAlive = keepalive;
    k.FillDefaults();
    auto sc = MuxConfig(k);
    EXPECT_EQ(sc.keep_alive_interval, std::chrono::seconds(keepalive ? keepalive : 10));
    EXPECT_EQ(sc.keep_alive_timeout, std::chrono::seconds(timeout)) << keepalive;
  }
  Config odd;
  odd.Crypt = "rot13";
  odd.SmuxVer = 3;
  odd.Mode = "manual";
  odd.NoDelay = 1;
  odd.FillDefaults();
  EXPECT_EQ(odd.Crypt, "aes");
  EXPECT_EQ(odd.SmuxVer, 2);
  EXPECT_EQ(odd.Interval, 50);
  EXPECT_EQ(odd.NoDelay, 1);
}

TEST(KcptunTest, ClientAndServerCarryStreams) {
  struct Case {
    const char* crypt;
    bool nocomp;
    int smuxver;
    int datashard, parityshard;
  };
  for (const Case& k : {Case{"null", false, 1, 10, 3}, Case{"aes-128-gcm", true, 2, 10, 3},
                        Case{"aes-128-gcm", false, 1, 0, 0}, Case{"null", true, 2, 0, 0}}) {
    SCOPED_TRACE(std::string(k.crypt) + (k.nocomp ? " nocomp" : "") + " smux" +
                 std::to_string(k.smuxver) + " fec" + std::to_string(k.datashard));
    Fixture f;
    Config c;
    c.Crypt = k.crypt;
    c.NoComp = k.nocomp;
    c.SmuxVer = k.smuxver;
    c.DataShard = k.datashard;
    c.ParityShard = k.parityshard;
    c.Conn = 2;
    f.Serve(c);
    Client client(c);
    net::testing::RunCo(f.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto s = co_await client.OpenStream(Context::Background(), f.Dialer());
        EXPECT_TRUE(s);
        if (!s) co_return;
        co_await RoundTrip(*s, i == 0 ? 300000 : 1000);
        (void)(*s)->Close();
      }
    }());
  }
}

TEST(KcptunTest, FecRecoversUnderInjectedLoss) {
  Fixture f;
  Config c;
  c.Crypt = "null";
  c.Mode = "fast3";
  c.DataShard = 10;
  c.ParityShard = 3;
  f.Serve(c);
  Client client(c);
  std::shared_ptr<LossyConn> lossy;
  auto dial = f.Dialer([&](net::PacketConnPtr pc) {
    lossy = std::make_shared<LossyConn>(pc, 10);
    return lossy;
  });
  net::testing::RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await client.OpenStream(Context::Background(), dial);
    EXPECT_TRUE(s);
    if (s) co_await RoundTrip(*s, 500000);
  }());
  EXPECT_GT(lossy->dropped, 0);
}

TEST(KcptunTest, SockBufSizesTheUdpBuffersOfBothEnds) {
  // A window of segments arrives in a burst the default buffer (208 KiB) drops.
  auto buffers = [](const net::PacketConnPtr& pc) {
    auto& sock = static_cast<net::EnhanceUDPConn&>(*pc).Socket();
    asio::socket_base::receive_buffer_size rcv;
    asio::socket_base::send_buffer_size snd;
    sock.get_option(rcv);
    sock.get_option(snd);
    return std::pair{rcv.value(), snd.value()};
  };
  Fixture f;
  Config c;
  c.Crypt = "null";
  c.SockBuf = 1 << 20;
  f.Serve(c);
  Client client(c);
  net::PacketConnPtr dialed;
  auto dial = f.Dialer([&](net::PacketConnPtr pc) { return dialed = pc; });
  net::testing::RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await client.OpenStream(Context::Background(), dial);
    EXPECT_TRUE(s);
    if (s) co_await RoundTrip(*s, 1000);
  }());
  ASSERT_TRUE(dialed);
  for (auto& pc : {dialed, f.server_pc}) {
    auto [rcv, snd] = buffers(pc);
    EXPECT_GE(rcv, 1 << 20);
    EXPECT_GE(snd, 1 << 20);
  }
}

// Callers that open streams at once, while dials take their time, still
// fill the slots in turn: six streams over `conn` 3 are on slots 0, 1, 2,
// 0, 1, 2 and only three packet connections are made.
TEST(KcptunTest, ParallelOpensFillTheSlotsInTurn) {
  Fixture f;
  Config c;
  c.Crypt = "null";
  c.Conn = 3;
  f.Serve(c);
  Client client(c);
  int dials = 0;
  auto counted = [&, inner = f.Dialer()]() -> asio::awaitable<Result<PacketDial>> {
    ++dials;
    co_return co_await inner();
  };
  std::vector<std::string> locals(6);
  const int done = testing::OpenInParallel(
      f.io, client, testing::Delayed(f.io, counted, std::chrono::milliseconds(20)), 6,
      [&](int i, net::ConnPtr s) -> asio::awaitable<void> {
        EXPECT_TRUE(s) << i;
        if (!s) co_return;
        locals[i] = s->LocalAddr().String();
        co_await RoundTrip(s, 100);
      });
  ASSERT_EQ(done, 6);
  EXPECT_EQ(dials, 3);
  EXPECT_EQ(std::set<std::string>(locals.begin(), locals.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(locals[i], locals[i + 3]) << i;
}

// A caller waiting for another caller's dial gives up when its context ends.
TEST(KcptunTest, WaitingForASlotEndsWithTheContext) {
  Fixture f;
  Config c;
  c.Crypt = "null";
  f.Serve(c);
  Client client(c);
  auto never = std::make_shared<net::Event>();
  DialFunc stuck = [never]() -> asio::awaitable<Result<PacketDial>> {
    co_await net::WaitAny(never.get());
    co_return Unexpected(Error("dial gave up"));
  };
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> { (void)co_await client.OpenStream(Context::Background(), stuck); },
      asio::detached);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r = net::testing::RunCo(f.io, client.OpenStream(ctx, f.Dialer()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
  cancel();
  // The stuck dial fails; the slot is dialled again by the next caller.
  never->Fire();
  auto s = net::testing::RunCo(f.io, client.OpenStream(Context::Background(), f.Dialer()));
  ASSERT_TRUE(s) << s.error().Message();
  net::testing::RunCo(f.io, RoundTrip(*s, 100));
}

// `dscp` marks the datagrams each end sends: the upper six bits of the IPv4
// TOS byte and of the IPv6 traffic class, as a receiver sees them, from an
// IPv4, an IPv6 and a dual-stack socket sending IPv4.
TEST(KcptunTest, DscpMarksOutgoingDatagrams) {
  struct Case {
    const char *bind, *host;
  };
  for (auto [bind, host] : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"},
                            Case{"::", "127.0.0.1"}}) {
    SCOPED_TRACE(std::string(bind) + " to " + host);
    const bool v6 = std::string_view(host) == "::1";
    asio::io_context io;
    // A bare socket that reports the TOS / traffic class of what it gets.
    ip::udp::socket peer(io, ip::udp::endpoint(ip::make_address(host), 0));
    const int on = 1;
    ASSERT_EQ(v6 ? setsockopt(peer.native_handle(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on)
                 : setsockopt(peer.native_handle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on),
              0);
    Config c;
    c.Crypt = "null";
    c.DSCP = 46;  // expedited forwarding
    Client client(c);
    net::PacketConnPtr dialed;
    DialFunc dial = [&]() -> asio::awaitable<Result<PacketDial>> {
      ip::udp::socket s(io, ip::udp::endpoint(ip::make_address(bind), 0));
      dialed = std::make_shared<net::EnhanceUDPConn>(std::move(s));
      auto to = *netip::Addr::Parse(host);
      co_return PacketDial{dialed, net::Socksaddr::FromAddrPort({to, peer.local_endpoint().port()})};
    };
    auto s = net::testing::RunCo(io, client.OpenStream(Context::Background(), dial));
    ASSERT_TRUE(s);
    // The stream's SYN leaves at once.
    pollfd pfd{peer.native_handle(), POLLIN, 0};
    for (int i = 0; i < 200 && poll(&pfd, 1, 0) == 0; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(poll(&pfd, 1, 0), 1);
    uint8_t data[2048];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_GT(recvmsg(peer.native_handle(), &msg, 0), 0);
    int got = -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (!v6 && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) got = *CMSG_DATA(cm);
      if (v6 && cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
        std::memcpy(&got, CMSG_DATA(cm), sizeof got);
      }
    }
    EXPECT_EQ(got, 46 << 2);
    (void)(*s)->Close();
  }
  // The server marks its listening socket.
  Fixture f;
  Config c;
  c.Crypt = "null";
  c.DSCP = 10;
  f.Serve(c);
  net::testing::RunCo(f.io, [&]() -> asio::awaitable<void> { co_return; }());
  int tos = -1;
  socklen_t len = sizeof tos;
  auto& sock = static_cast<net::EnhanceUDPConn&>(*f.server_pc).Socket();
  ASSERT_EQ(getsockopt(sock.native_handle(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 10 << 2);
}

// `ratelimit` holds what a session sends to that many bytes a second, on
// the client's and on the server's side; without it the same transfer is
// far quicker.
TEST(KcptunTest, RateLimitPacesSending) {
  struct Case {
    int64_t client_limit, server_limit;
  };
  constexpr size_t kSize = 150000;
  constexpr int64_t kRate = 200000;
  for (const Case& k : {Case{0, 0}, Case{kRate, 0}, Case{0, kRate}}) {
    SCOPED_TRACE(std::to_string(k.client_limit) + " " + std::to_string(k.server_limit));
    Fixture f;
    Config sc;
    sc.Crypt = "null";
    sc.NoComp = true;  // the test's data would shrink
    sc.RateLimit = k.server_limit;
    f.Serve(sc);
    Config cc = sc;
    cc.RateLimit = k.client_limit;
    Client client(cc);
    const auto start = std::chrono::steady_clock::now();
    net::testing::RunCo(
        f.io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await client.OpenStream(Context::Background(), f.Dialer());
          EXPECT_TRUE(s);
          if (s) co_await RoundTrip(*s, kSize);
        }(),
        std::chrono::seconds(30));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // FEC parity adds 3 datagrams to every 10: the limited side sends at
    // least 1.3 times the data, less the bucket it starts with.
    const double floor = 1.3 * kSize / kRate - 0.1;
    if (k.client_limit || k.server_limit) {
      EXPECT_GE(secs, floor);
      EXPECT_LE(secs, 3 * floor + 1);
    } else {
      EXPECT_LT(secs, floor / 2);
    }
  }
}

TEST(KcptunTest, SessionsAreUsedInTurn) {
  Fixture f;
  Config c;
  c.Crypt = "null";
  c.Conn = 3;
  f.Serve(c);
  Client client(c);
  net::testing::RunCo(f.io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> locals;
    for (int i = 0; i < 6; ++i) {
      auto s = co_await client.OpenStream(Context::Background(), f.Dialer());
      EXPECT_TRUE(s);
      if (!s) co_return;
      locals.push_back((*s)->LocalAddr().String());
      co_await RoundTrip(*s, 10);
    }
    EXPECT_NE(locals[0], locals[1]);
    EXPECT_NE(locals[1], locals[2]);
    EXPECT_NE(locals[0], locals[2]);
    EXPECT_EQ(locals[0], locals[3]);
    EXPECT_EQ(locals[1], locals[4]);
    EXPECT_EQ(locals[2], locals[5]);
  }());
}

}  // namespace
}  // namespace quarl::kcptun
