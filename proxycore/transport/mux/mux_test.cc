#include "proxycore/transport/mux/mux.h"

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/log/testing.h"
#include "proxycore/transport/mux/testing.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::mux {
namespace {

namespace asio = boost::asio;
using net::testing::ConnPair;
using net::testing::RunCo;

using mux::testing::Bytes;

// Serves fixed bytes one at a time, then end of stream: every reader must
// cope with split reads.
class TrickleConn final : public net::Conn {
 public:
  TrickleConn(asio::io_context& io, std::vector<uint8_t> data)
      : ex_(io.get_executor()), data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) co_return Unexpected(ErrEOF);
    buf[0] = data_[pos_++];
    co_return size_t{1};
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  size_t Left() const { return data_.size() - pos_; }

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MuxCodec, ProtocolNames) {
  EXPECT_EQ(*ParseProtocol("smux"), Protocol::kSmux);
  EXPECT_EQ(*ParseProtocol("yamux"), Protocol::kYamux);
  EXPECT_EQ(*ParseProtocol("h2mux"), Protocol::kH2Mux);
  EXPECT_EQ(*ParseProtocol(""), Protocol::kH2Mux);
  EXPECT_EQ(ParseProtocol("SMUX").error().Message(), "unknown protocol: SMUX");
}

TEST(MuxCodec, PrefaceReadsEveryFormByteByByte) {
  asio::io_context io;
  struct Case {
    std::vector<uint8_t> wire;
    std::optional<Preface> want;
  } cases[] = {
      {Bytes({0, 0}), Preface{Protocol::kSmux, false}},
      {Bytes({0, 2}), Preface{Protocol::kH2Mux, false}},
      {Bytes({1, 0, 0}), Preface{Protocol::kSmux, false}},
      {Cat(Bytes({1, 1, 1, 1, 0x2c}), std::vector<uint8_t>(300, 0xaa)),
       Preface{Protocol::kYamux, true}},
      {Bytes({2, 0}), std::nullopt},
      {Bytes({0, 3}), std::nullopt},
      {Bytes({1, 0, 2}), std::nullopt},
      {Bytes({1, 0, 1, 1}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<TrickleConn>(io, Cat(c.wire, Bytes({0x77})));
    auto p = RunCo(io, ReadPreface(*conn));
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (!p) continue;
    EXPECT_EQ(p->protocol, c.want->protocol);
    EXPECT_EQ(p->padding, c.want->padding);
    EXPECT_EQ(conn->Left(), 1u);  // the preface and nothing more was read
  }
  EXPECT_EQ(EncodePreface({Protocol::kSmux, false}), Bytes({0, 0}));
  EXPECT_EQ(EncodePreface({Protocol::kH2Mux, false}), Bytes({0, 2}));
  for (int i = 0; i < 20; ++i) {
    auto p = EncodePreface({Protocol::kYamux, true});
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 3), Bytes({1, 1, 1}));
    size_t n = p[3] << 8 | p[4];
    EXPECT_GE(n, 256u);
    EXPECT_LE(n, 767u);
    EXPECT_EQ(p.size(), 5 + n);
  }
}

TEST(MuxCodec, StreamRequestsStatusesAndVarints) {
  asio::io_context io;
  auto tcp = EncodeStreamRequest({0, net::Socksaddr::FromFqdn("example.com", 443)});
  EXPECT_EQ(*tcp, Bytes({0, 0, 3, 0x0b, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1,
                         0xbb}));
  auto udp = EncodeStreamRequest({kFlagUDP, *net::Socksaddr::Parse("1.2.3.4:53")});
  EXPECT_EQ(*udp, Bytes({0, 1, 1, 1, 2, 3, 4, 0, 0x35}));
  auto back = RunCo(io, ReadStreamRequest(*std::make_shared<TrickleConn>(io, *tcp)));
  EXPECT_EQ(back->destination, net::Socksaddr::FromFqdn("example.com", 443));
  back = RunCo(io, ReadStreamRequest(*std::make_shared<TrickleConn>(io, *udp)));
  EXPECT_EQ(back->flags, kFlagUDP);
  EXPECT_EQ(back->destination.String(), "1.2.3.4:53");
  EXPECT_FALSE(RunCo(io, ReadStreamRequest(*std::make_shared<TrickleConn>(
                             io, Bytes({0, 0, 2, 1, 2, 3, 4, 0, 0x35})))));

  std::vector<uint8_t> v;
  AppendUvarint(v, 300);
  EXPECT_EQ(v, Bytes({0xac, 0x02}));
  EXPECT_EQ(*RunCo(io, ReadUvarint(*std::make_shared<TrickleConn>(io, v))), 300u);
  EXPECT_FALSE(RunCo(io, ReadUvarint(*std::make_shared<TrickleConn>(
                             io, std::vector<uint8_t>(11, 0xff)))));

  // The client takes the status off its first read.
  struct Status {
    std::vector<uint8_t> wire;
    std::string result;  // payload read, or the error
  } statuses[] = {
      {Bytes({0, 'o', 'k'}), "ok"},
      {Bytes({1, 1, 'x'}), "remote error: x"},
      {Bytes({1, 0xff, 0xff, 0x04}), "mux: error message too long"},
      {Bytes({7}), "mux: unknown stream status 7"},
  };
  for (const auto& s : statuses) {
    auto c = NewClientStream(std::make_shared<TrickleConn>(io, s.wire));
    auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
      std::string out;
      std::array<uint8_t, 8> buf;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) co_return out.empty() && !n.error().Is(ErrEOF) ? n.error().Message() : out;
        out.append(buf.begin(), buf.begin() + *n);
      }
    }());
    EXPECT_EQ(got, s.result);
  }
}

TEST(MuxPadding, SixteenFramesEachWayThenRawBytes) {
  asio::io_context io;
  auto [a, raw] = ConnPair(io);
  auto pad = NewPaddingConn(a);
  RunCo(io, [&]() -> asio::awaitable<void> {
    // Writer: a 70000-byte write is two frames; 15 more writes fill the 16
    // frames, the rest is raw.
    std::vector<uint8_t> big(70000, 'b');
    asio::co_spawn(
        io,
        [&, big]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await pad->Write(big));
          for (int i = 0; i < 15; ++i) {
            const uint8_t b = static_cast<uint8_t>('a' + i);
            EXPECT_TRUE(co_await pad->Write({&b, 1}));
          }
        },
        asio::detached);
    std::vector<size_t> lens;
    for (int i = 0; i < 16; ++i) {
      std::array<uint8_t, 4> h;
      EXPECT_TRUE(co_await socks5::ReadFull(*raw, h));
      size_t len = h[0] << 8 | h[1], padn = h[2] << 8 | h[3];
      EXPECT_GE(padn, 256u);
      EXPECT_LE(padn, 767u);
      std::vector<uint8_t> body(len + padn);
      EXPECT_TRUE(co_await socks5::ReadFull(*raw, body));
      lens.push_back(len);
    }
    EXPECT_EQ(lens[0], 65535u);
    EXPECT_EQ(lens[1], 70000u - 65535u);
    EXPECT_EQ(lens[15], 1u);
    std::array<uint8_t, 1> rest;
    EXPECT_TRUE(co_await socks5::ReadFull(*raw, rest));
    EXPECT_EQ(rest[0], 'a' + 14);

    // Reader: a zero-length frame is not the end; after 16 frames bytes
    // pass through.
    std::vector<uint8_t> in;
    for (int i = 0; i < 16; ++i) {
      std::vector<uint8_t> payload;
      if (i % 3 != 0) payload = Bytes({'0' + i % 10});
      in.push_back(0);
      in.push_back(static_cast<uint8_t>(payload.size()));
      in.push_back(1);
      in.push_back(0);
      in.insert(in.end(), payload.begin(), payload.end());
      in.insert(in.end(), 256, 0xee);
    }
    const std::string tail = "\x00\x04raw!";
    in.insert(in.end(), tail.begin(), tail.end());
    EXPECT_TRUE(co_await raw->Write(in));
    (void)raw->CloseWrite();
    std::string got;
    std::array<uint8_t, 64> buf;
    for (;;) {
      auto n = co_await pad->Read(buf);
      if (!n) break;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, std::string("1245780134") + tail);
  }());
}

TEST(MuxPool, ChoosesCarriers) {
  struct Case {
    std::vector<size_t> streams;
    int64_t max_conn, min_streams, max_streams;
    int want;
  } cases[] = {
      {{}, 0, 0, 0, -1},
      {{7}, 0, 0, 0, 0},     // below the default of 8
      {{8}, 0, 0, 0, -1},    // full at 8: another carrier
      {{8, 3}, 0, 0, 0, 1},  // the least used one
      {{2}, 0, 4, 0, 0},
      {{4}, 0, 4, 0, -1},
      {{1}, 2, 0, 0, -1},     // up to two carriers, one stream each first
      {{1, 5}, 2, 0, 0, 0},   // at the cap: the least used
      {{5, 4}, 2, 8, 0, 1},
      {{3, 2}, 0, 0, 3, 1},   // first carrier below the stream cap
      {{3, 3}, 5, 0, 3, -1},  // stream cap wins over the carrier cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSession(c.streams, c.max_conn, c.min_streams, c.max_streams), c.want)
        << c.max_conn << " " << c.min_streams << " " << c.max_streams;
  }
}

// A client and a server over loopback carriers: streams echo through the
// server, datagrams come back from their per-packet address.
class MuxLoop {
 public:
  MuxLoop(asio::io_context& io, ClientOptions copt, ServiceOptions sopt)
      : io_(io), service_(std::move(sopt)) {
    copt.dial = [this](ContextPtr, net::Socksaddr dest) -> asio::awaitable<Result<net::ConnPtr>> {
      EXPECT_EQ(dest, net::Socksaddr::FromFqdn(std::string(kDestination), kDestinationPort));
      auto [c, s] = ConnPair(io_);
      ++carriers;
      asio::co_spawn(io_, Serve(s), asio::detached);
      co_return c;
    };
    client = *NewClient(std::move(copt));
  }

  asio::awaitable<void> Serve(net::ConnPtr s) {
    Service::StreamHandler on_stream = [](net::ConnPtr c,
                                          net::Socksaddr dest) -> asio::awaitable<void> {
          auto hello = "to " + dest.String() + ":";
          if (!co_await c->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()})) {
            co_return;
          }
          std::array<uint8_t, 4096> buf;
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n || !co_await c->Write({buf.data(), *n})) break;
          }
          (void)c->Close();
        };
    Service::PacketHandler on_packet = [](net::PacketConnPtr pc,
                                          net::Socksaddr) -> asio::awaitable<void> {
          std::array<uint8_t, 2048> buf;
          for (;;) {
            auto p = co_await pc->ReadFrom(buf);
            if (!p) break;
            if (!co_await pc->WriteTo({buf.data(), p->n}, p->from)) break;
          }
          (void)pc->Close();
        };
    auto r = co_await service_.NewConnection(s, on_stream, on_packet);
    if (!r) last_error = r.error().Message();
  }

  int carriers = 0;
  std::string last_error;
  ClientPtr client;

 private:
  asio::io_context& io_;
  Service service_;
};

asio::awaitable<std::string> Exchange(net::Conn& c, std::string msg) {
  (void)co_await c.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  std::string got;
  std::array<uint8_t, 256> buf;
  while (!got.ends_with(msg)) {
    auto n = co_await c.Read(buf);
    if (!n) co_return got + "<" + n.error().Message() + ">";
    got.append(buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

TEST(MuxClient, StreamsShareFewCarriers) {
  const std::pair<std::string, bool> kinds[] = {
      {"smux", false}, {"smux", true}, {"yamux", false}, {"yamux", true},
      {"h2mux", false}, {"h2mux", true}};
  for (const auto& [protocol, padding] : kinds) {
    SCOPED_TRACE(protocol + (padding ? " padded" : ""));
    asio::io_context io;
    MuxLoop loop(io, {.protocol = protocol, .padding = padding}, {.padding = padding});
    RunCo(io, [&]() -> asio::awaitable<void> {
      std::vector<net::ConnPtr> open;
      for (int i = 0; i < 20; ++i) {
        auto c = co_await loop.client->DialContext(Context::Background(),
                                                   net::Socksaddr::FromFqdn("example.org", 80));
        EXPECT_TRUE(c);
        if (!c) co_return;
        EXPECT_EQ(co_await Exchange(**c, "hi" + std::to_string(i)),
                  "to example.org:80:hi" + std::to_string(i));
        open.push_back(*c);
      }
      // Eight streams per carrier before another is opened.
      EXPECT_EQ(loop.carriers, 3);
      EXPECT_EQ(loop.client->NumSessions(), 3u);
      for (auto& c : open) (void)c->Close();
      open.clear();
      // Closed streams free their carriers for new ones.
      auto c = co_await loop.client->DialContext(Context::Background(),
                                                 *net::Socksaddr::Parse("10.0.0.1:22"));
      EXPECT_EQ(co_await Exchange(**c, "again"), "to 10.0.0.1:22:again");
      EXPECT_EQ(loop.carriers, 3);

      auto pc = co_await loop.client->ListenPacket(Context::Background(),
                                                   *net::Socksaddr::Parse("8.8.8.8:53"));
      EXPECT_TRUE(pc);
      for (auto to : {"8.8.8.8:53", "[2001:db8::1]:5353"}) {
        const std::string dg = std::string("q-") + to;
        auto dest = *net::Socksaddr::Parse(to);
        EXPECT_TRUE(co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(dg.data()),
                                             dg.size()}, dest));
        std::array<uint8_t, 256> buf;
        auto p = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(p);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + p->n), dg);
        EXPECT_EQ(p->from, dest);
      }
      (void)(*pc)->Close();
      loop.client->Reset();
      EXPECT_EQ(loop.client->NumSessions(), 0u);
    }());
  }
}

// A server that requires padding turns away an unpadded carrier; a Brutal
// exchange with a server that has Brutal off fails the carrier with its
// message.
TEST(MuxClient, CarrierRefusals) {
  struct Case {
    ClientOptions copt;
    ServiceOptions sopt;
    std::string dial_error;
    std::string server_error;
  } cases[] = {
      {{.protocol = "smux"}, {.padding = true}, "", "mux: padding required"},
      {{.protocol = "smux", .brutal = {true, 100000, 12500000}},
       {},
       "remote error: brutal is not enabled by the server",
       ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MuxLoop loop(io, c.copt, c.sopt);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await loop.client->DialContext(Context::Background(),
                                                    net::Socksaddr::FromFqdn("example.org", 80));
      if (!c.dial_error.empty()) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_TRUE(conn.error().Message().starts_with(c.dial_error)) << conn.error().Message();
        }
        co_return;
      }
      // The carrier is gone before or after the stream opened.
      if (conn) {
        std::array<uint8_t, 8> buf;
        auto n = co_await (*conn)->Read(buf);
        EXPECT_FALSE(n);
      }
    }());
    EXPECT_EQ(loop.last_error, c.server_error);
  }
}

// Loopback carriers have no Brutal module to switch to: both sides warn
// once for the carrier and its streams work. A second exchange on the same
// carrier is refused.
TEST(MuxClient, BrutalWithoutTheKernelModuleGoesOn) {
  asio::io_context io;
  auto sub = *log::Subscribe();
  MuxLoop loop(io, {.protocol = "yamux", .brutal = {true, 100000, 12500000}},
               {.brutal = {true, 100000, 100000}});
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto c = co_await loop.client->DialContext(Context::Background(),
                                                 net::Socksaddr::FromFqdn("example.org", 80));
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      EXPECT_EQ(co_await Exchange(**c, "hi"), "to example.org:80:hi");
      (void)(*c)->Close();
    }
  }());
  EXPECT_EQ(loop.carriers, 1);
  int warned = 0;
  for (auto& line : log::testing::DrainPayloads(sub)) {
    if (line.find("brutal not applied") != std::string::npos) ++warned;
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(warned, 2);  // the client's and the server's

  // A raw client session that asks twice.
  auto pair = ConnPair(io);
  net::ConnPtr c = pair.first, s = pair.second;
  Service service({.brutal = {true, 100000, 100000}});
  Service::StreamHandler on_stream = [](net::ConnPtr, net::Socksaddr) -> asio::awaitable<void> {
    co_return;
  };
  Service::PacketHandler on_packet = [](net::PacketConnPtr,
                                        net::Socksaddr) -> asio::awaitable<void> { co_return; };
  asio::co_spawn(io, service.NewConnection(s, on_stream, on_packet), asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> preface{0, 0};
    (void)co_await c->Write(preface);
    auto session = *NewSession(Protocol::kSmux, c, true);
    std::vector<uint8_t> req = *EncodeStreamRequest(
        {0, net::Socksaddr::FromFqdn(std::string(kBrutalExchangeDestination), 0)});
    for (int b : {0, 0, 0, 0, 0, 0xbe, 0xbc, 0x20}) req.push_back(static_cast<uint8_t>(b));
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
      auto st = co_await session->Open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      (void)co_await (*st)->Write(req);
      std::string got;
      std::array<uint8_t, 256> buf;
      for (;;) {
        auto n = co_await (*st)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + *n);
      }
      answers.push_back(got);
    }
    // Status 0, ok 1 and our ceiling 100000 (0x0186a0).
    EXPECT_EQ(answers[0], std::string("\0\1\0\0\0\0\0\x01\x86\xa0", 10));
    const std::string refused = "brutal: the carrier has had its exchange";
    EXPECT_EQ(answers[1], std::string("\0\0", 2) + static_cast<char>(refused.size()) + refused);
    session->Close();
  }());
}

}  // namespace
}  // namespace quarl::mux

namespace quarl::mux {
namespace {

// Like the engine's workers: each carrier end lives on its own single-thread
// loop, and the streams are used from a third one. Every protocol must move
// all bytes intact while its carrier is touched only from its own loop.
TEST(MuxSessions, StreamsUsedFromAnotherThread) {
  for (Protocol p : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    SCOPED_TRACE(static_cast<int>(p));
    asio::io_context io_a, io_b, io_c;
    auto guard_a = asio::make_work_guard(io_a);
    auto guard_b = asio::make_work_guard(io_b);
    auto guard_c = asio::make_work_guard(io_c);
    asio::ip::tcp::acceptor acc(io_c, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket sa(io_a);
    sa.connect(acc.local_endpoint());
    auto client = *NewSession(p, net::NewTCPConn(std::move(sa)), true);
    auto server = *NewSession(p, net::NewTCPConn(acc.accept()), false);
    asio::co_spawn(
        io_c,
        [server]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await server->Accept();
            if (!s) co_return;
            asio::co_spawn(
                (*s)->GetExecutor(),
                [c = *s]() -> asio::awaitable<void> {
                  std::array<uint8_t, 5000> buf;
                  for (;;) {
                    auto n = co_await c->Read(buf);
                    if (!n || !co_await c->Write({buf.data(), *n})) break;
                  }
                  (void)c->Close();
                },
                asio::detached);
          }
        },
        asio::detached);
    std::thread ta([&] { io_a.run(); });
    std::thread tc([&] { io_c.run(); });
    constexpr int kStreams = 16;
    std::atomic<int> ok{0};
    std::promise<void> finished;
    asio::co_spawn(
        io_b,
        [&]() -> asio::awaitable<void> {
          auto done = std::make_shared<net::Event>();
          auto left = std::make_shared<std::atomic<int>>(kStreams);
          for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                io_b,
                [&, i, done, left]() -> asio::awaitable<void> {
                  auto s = co_await client->Open();
                  if (s) {
                    std::vector<uint8_t> data(150000 + 1000 * i);
                    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 31 + i);
                    auto rd = std::make_shared<net::Event>();
                    auto got = std::make_shared<std::vector<uint8_t>>();
                    asio::co_spawn(
                        io_b,
                        [c = *s, got, want = data.size()]() -> asio::awaitable<void> {
                          std::array<uint8_t, 3000> buf;
                          while (got->size() < want) {
                            auto n = co_await c->Read(buf);
                            if (!n) break;
                            got->insert(got->end(), buf.begin(), buf.begin() + *n);
                          }
                        },
                        [rd](std::exception_ptr) { rd->Fire(); });
                    (void)co_await (*s)->Write(data);
                    co_await net::WaitAny(rd.get());
                    if (*got == data) ++ok;
                    (void)(*s)->Close();
                  }
                  if (--*left == 0) done->Fire();
                },
                asio::detached);
          }
          co_await net::WaitAny(done.get());
        },
        [&](std::exception_ptr) { finished.set_value(); });
    std::thread tb([&] { io_b.run(); });
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ok.load(), kStreams);
    client->Close();
    server->Close();
    guard_a.reset();
    guard_b.reset();
    guard_c.reset();
    io_a.stop();
    io_b.stop();
    io_c.stop();
    ta.join();
    tb.join();
    tc.join();
  }
}

}  // namespace
}  // namespace quarl::mux
