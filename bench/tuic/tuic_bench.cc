// One 1 GiB download through TUIC version 5 (our client and server over
// loopback UDP, one thread) against the same download on a plain stream
// of our QUIC transport, and the UDP relay's packets per second in both
// relay modes (1000-byte datagrams client to server).
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/tuic/client.h"
#include "proxycore/transport/tuic/server.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;
namespace ip = asio::ip;

constexpr size_t kTotal = size_t{1} << 30;
const std::array<uint8_t, 16> kUser = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return net::NewEnhanceUDPConn(std::move(s));
}

asio::awaitable<void> Send(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(buf.size(), total - sent);
    if (!co_await c->Write({buf.data(), n})) break;
    sent += n;
  }
  (void)c->CloseWrite();
}

asio::awaitable<size_t> Drain(net::Conn& c) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return got;
    got += *n;
  }
}

void BM_PlainQuicDownload(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    quic::ListenOptions lo;
    lo.tls = quic::testing::ServerTls();
    auto spc = Udp(io);
    auto addr = spc->LocalAddr();
    auto l = *quic::Listen(spc, std::move(lo));
    asio::co_spawn(io, [l]() -> asio::awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream();
      if (!s) co_return;
      uint8_t one;
      (void)co_await (*s)->Read({&one, 1});
      co_await Send(*s, kTotal);
      co_await Drain(**s);
    }, asio::detached);
    size_t got = net::testing::RunCo(io, [&]() -> asio::awaitable<size_t> {
      quic::DialOptions d;
      d.tls = quic::testing::ClientTls();
      auto c = co_await quic::Dial(Udp(io), addr, std::move(d));
      if (!c) co_return 0;
      auto s = co_await (*c)->OpenStream(true);
      if (!s) co_return 0;
      uint8_t one = 1;
      (void)co_await (*s)->Write({&one, 1});
      size_t n = co_await Drain(**s);
      (*c)->Close(0, "");
      co_return n;
    }(), std::chrono::seconds(120));
    if (got != kTotal) state.SkipWithError("short download");
    l->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainQuicDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Tuic {
  asio::io_context io;
  tuic::ServerPtr server;
  net::Socksaddr addr;
  std::atomic<size_t> udp_got{0};

  Tuic() {
    tuic::ServerOption o;
    o.tls = quic::testing::ServerTls({"h3"});
    o.users = {{kUser, "bench"}};
    o.quic.max_datagram_frame_size = 1400;
    o.max_udp_relay_packet_size = 1400 - 29;
    o.handle_tcp = [](net::ConnPtr c, socks5::Addr, std::string) -> Result<void> {
      asio::co_spawn(c->GetExecutor(), [c]() -> asio::awaitable<void> {
        co_await Send(c, kTotal);
        co_await Drain(*c);
        (void)c->Close();
      }, asio::detached);
      return {};
    };
    o.handle_udp = [this](socks5::Addr, constant::UDPPacketPtr p, std::string) -> Result<void> {
      udp_got.fetch_add(1);
      p->Drop();
      return {};
    };
    auto pc = Udp(io);
    addr = pc->LocalAddr();
    server = *tuic::Server::New(std::move(o), pc);
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { (void)co_await s->Serve(); },
                   asio::detached);
  }
  ~Tuic() {
    server->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  tuic::ClientPtr Client(bool udp, tuic::UdpRelayMode mode) {
    auto o = std::make_shared<tuic::ClientOption>();
    o->tls = quic::testing::ClientTls({"h3"});
    o->uuid = kUser;
    o->password = "bench";
    o->udp_relay_mode = mode;
    o->quic.max_datagram_frame_size = 1400;
    o->max_udp_relay_packet_size = 1170;
    tuic::DialFunc dial = [this](ContextPtr) -> asio::awaitable<Result<tuic::DialResult>> {
      co_return tuic::DialResult{Udp(io), addr};
    };
    return tuic::Client::New(o, udp, dial);
  }
};

void BM_TuicV5Download(benchmark::State& state) {
  for (auto _ : state) {
    Tuic t;
    auto client = t.Client(false, tuic::UdpRelayMode::kDatagram);
    size_t got = net::testing::RunCo(t.io, [&]() -> asio::awaitable<size_t> {
      constant::Metadata m;
      m.Host = "origin.bench";
      m.DstPort = 80;
      auto s = co_await client->DialContext(Background(), m);
      if (!s) co_return 0;
      size_t n = co_await Drain(**s);
      (void)(*s)->Close();
      co_return n;
    }(), std::chrono::seconds(120));
    if (got != kTotal) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_TuicV5Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Datagrams sent in bursts with a short pause between, so that the count
// measures the relay rather than drops of a flooded socket; counters show
// what arrived per second.
void BM_TuicUdpRelay(benchmark::State& state) {
  const auto mode = state.range(0) ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kDatagram;
  constexpr int kPackets = 100000;
  for (auto _ : state) {
    Tuic t;
    auto client = t.Client(true, mode);
    const auto start = std::chrono::steady_clock::now();
    net::testing::RunCo(t.io, [&]() -> asio::awaitable<void> {
      auto pc = co_await client->ListenPacket(Background());
      if (!pc) co_return;
      std::vector<uint8_t> payload(1000, 0x33);
      const auto to = *net::Socksaddr::Parse("10.0.0.1:9");
      for (int i = 0; i < kPackets; ++i) {
        if (!co_await (*pc)->WriteTo(payload, to)) break;
        if (i % 64 == 63) {
          asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::microseconds(0));
          co_await tm.async_wait(asio::use_awaitable);
        }
      }
      for (int i = 0; i < 200 && t.udp_got.load() < kPackets; ++i) {
        asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await tm.async_wait(asio::use_awaitable);
      }
      (void)(*pc)->Close();
    }(), std::chrono::seconds(60));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["delivered_pps"] = static_cast<double>(t.udp_got.load()) / secs;
    state.counters["delivered"] = static_cast<double>(t.udp_got.load());
  }
}
BENCHMARK(BM_TuicUdpRelay)->Arg(0)->Arg(1)->ArgName("quic_streams")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
