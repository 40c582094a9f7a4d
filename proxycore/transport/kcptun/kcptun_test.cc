#include "proxycore/transport/kcptun/kcptun.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"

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
