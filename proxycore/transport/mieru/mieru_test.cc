#include "proxycore/transport/mieru/mieru.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"

namespace quarl::mieru {
namespace {

using namespace std::chrono_literals;
using net::testing::RunCo;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records what goes out, and may drop one datagram in n either way (at
// random: a fixed pattern can meet the sender's own rhythm and drop the
// same segment every time).
class TapPacketConn final : public net::PacketConn {
 public:
  TapPacketConn(net::PacketConnPtr inner, int drop_out, int drop_in)
      : inner_(std::move(inner)), dropOut_(drop_out), dropIn_(drop_in) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(buf);
      if (r) {
        ++received;
        got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(r->n));
      }
      if (r && dropIn_ && rng_() % dropIn_ == 0) continue;
      co_return r;
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    sent.emplace_back(buf.begin(), buf.end());
    if (dropOut_ && rng_() % dropOut_ == 0) co_return buf.size();
    co_return co_await inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

  std::vector<std::vector<uint8_t>> sent, got;
  int received = 0;

 private:
  net::PacketConnPtr inner_;
  int dropOut_, dropIn_;
  std::minstd_rand rng_{std::random_device{}()};
};

// Records what a stream writes.
class TapConn final : public net::WrapperConn {
 public:
  explicit TapConn(net::ConnPtr c) : WrapperConn(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) got.insert(got.end(), b.begin(), b.begin() + static_cast<long>(*n));
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    sent.insert(sent.end(), b.begin(), b.end());
    return inner_->Write(b);
  }
  std::vector<uint8_t> sent, got;
};

net::PacketConnPtr BindUDP(asio::any_io_executor ex, const std::string& addr) {
  auto ap = netip::AddrPort::Parse(addr).value();
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address(ap.addr().String()),
                                                      ap.port()));
  return net::NewEnhanceUDPConn(std::move(s));
}

struct Fixture {
  asio::io_context io;
  Server server;
  TransportProtocol proto;
  std::shared_ptr<TapConn> lastTCP;
  std::shared_ptr<TapPacketConn> lastUDP;
  int dropOut = 0, dropIn = 0;

  explicit Fixture(TransportProtocol p) : proto(p) {
    ServerConfig c;
    c.portBindings = {{.port = net::testing::FreeLoopbackPort(), .protocol = p}};
    c.users = {{"alice", "secret"}, {"bob", "hunter2"}};
    c.listenHost = "127.0.0.1";
    auto ex = io.get_executor();
    c.listen = [ex](std::string, std::string addr) -> Result<net::ListenerPtr> {
      auto ap = netip::AddrPort::Parse(addr).value();
      asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(
                                        asio::ip::make_address(ap.addr().String()), ap.port()));
      return net::NewTCPListener(std::move(a));
    };
    c.listenPacket = [ex](std::string, std::string addr) -> Result<net::PacketConnPtr> {
      return BindUDP(ex, addr);
    };
    EXPECT_TRUE(server.Store(c));
    EXPECT_TRUE(server.Start(ex));
  }

  uint16_t Port() const { return server.Addrs().at(0).port; }

  std::unique_ptr<Client> NewClient(std::string user, std::string password,
                                    HandshakeMode mode = HandshakeMode::kStandard,
                                    MultiplexingLevel mux = MultiplexingLevel::kDefault) {
    ClientConfig c;
    c.profile.user = std::move(user);
    c.profile.password = std::move(password);
    c.profile.servers = {{.ipAddress = "127.0.0.1",
                          .portBindings = {{.port = Port(), .protocol = proto}}}};
    c.profile.handshakeMode = mode;
    c.profile.multiplexing = mux;
    c.dialer = [this](ContextPtr, std::string, std::string addr)
        -> asio::awaitable<Result<net::ConnPtr>> {
      auto ap = netip::AddrPort::Parse(addr).value();
      auto c = co_await net::testing::DialLoopback(ap.port());
      if (!c) co_return Unexpected(Error("dial failed"));
      lastTCP = std::make_shared<TapConn>(*c);
      co_return net::ConnPtr(lastTCP);
    };
    c.packetDialer = [this](ContextPtr, std::string, std::string)
        -> asio::awaitable<Result<net::PacketConnPtr>> {
      lastUDP = std::make_shared<TapPacketConn>(BindUDP(io.get_executor(), "127.0.0.1:0"), dropOut,
                                                dropIn);
      co_return net::PacketConnPtr(lastUDP);
    };
    auto cl = std::make_unique<Client>();
    EXPECT_TRUE(cl->Store(std::move(c)));
    EXPECT_TRUE(cl->Start());
    return cl;
  }

  // Serves every accepted CONNECT as an echo, UDP associations as a
  // datagram echo.
  void Echo() {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto a = co_await server.Accept();
        if (!a) co_return;
        asio::co_spawn(io, Serve(std::move(*a)), asio::detached);
      }
    }, asio::detached);
  }

  std::vector<Accepted> accepted;

  asio::awaitable<void> Serve(Accepted a) {
    accepted.push_back(a);
    const uint8_t ok[10] = {5, 0, 0, 1};
    if (!co_await a.conn->Write(ok)) co_return;
    if (a.request.command == socks5::kCmdUDPAssociate) {
      for (;;) {
        auto f = co_await ReadFrame(*a.conn);
        if (!f) break;
        if (!co_await WriteFrame(*a.conn, *f)) break;
      }
    } else {
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto n = co_await a.conn->Read(buf);
        if (!n) break;
        if (!co_await a.conn->Write(std::span(buf).first(*n))) break;
      }
    }
    (void)a.conn->Close();
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return b;
}

asio::awaitable<Result<void>> EchoThrough(net::ConnPtr c, std::span<const uint8_t> data) {
  auto writer = [&]() -> asio::awaitable<void> { (void)co_await c->Write(data); };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  std::vector<uint8_t> got(data.size());
  if (auto r = co_await net::io::ReadFull(*c, got); !r) co_return r;
  if (!std::equal(got.begin(), got.end(), data.begin())) co_return Unexpected(Error("corrupted"));
  co_return Result<void>{};
}

struct Mode {
  const char* name;
  TransportProtocol proto;
  HandshakeMode handshake;
  int dropOut = 0, dropIn = 0;
};

class MieruRelay : public ::testing::TestWithParam<Mode> {};

// Two sessions at once through one underlay, a large echo each; over UDP
// also with a third of the datagrams out and a quarter of those in lost.
TEST_P(MieruRelay, StreamsEcho) {
  const Mode& m = GetParam();
  Fixture f(m.proto);
  f.dropOut = m.dropOut;
  f.dropIn = m.dropIn;
  f.Echo();
  auto client = f.NewClient("alice", "secret", m.handshake);
  const auto data = Pattern(m.dropOut ? 100'000 : 300'000);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    auto a = co_await client->DialContext(ctx, "tcp", *socks5::ParseAddr("example.com:80"));
    auto b = co_await client->DialContext(ctx, "tcp", *socks5::ParseAddr("[2001:db8::1]:443"));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto ra = EchoThrough(*a, data);
    auto rb = EchoThrough(*b, std::span(data).first(5000));
    auto x = co_await std::move(ra);
    auto y = co_await std::move(rb);
    EXPECT_TRUE(x) << x.error().Message();
    EXPECT_TRUE(y) << y.error().Message();
    EXPECT_EQ(client->UnderlayCount(), 1u);
    (void)(*a)->Close();
    (void)(*b)->Close();
  }(), 60s);
  ASSERT_EQ(f.accepted.size(), 2u);
  EXPECT_EQ(f.accepted[0].request.command, socks5::kCmdConnect);
  EXPECT_EQ(f.accepted[0].request.target.String(), "example.com:80");
  EXPECT_EQ(f.accepted[1].request.target.String(), "[2001:db8::1]:443");
  EXPECT_EQ(f.accepted[0].conn->User(), "alice");
}

TEST_P(MieruRelay, UDPAssociation) {
  const Mode& m = GetParam();
  Fixture f(m.proto);
  f.dropOut = m.dropOut;
  f.dropIn = m.dropIn;
  f.Echo();
  auto client = f.NewClient("bob", "hunter2", m.handshake);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await client->DialContext(Context::Background(), "udp",
                                          *socks5::ParseAddr("198.51.100.7:53"));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    auto pc = NewPacketConn(*c);
    auto to = *net::Socksaddr::Parse("198.51.100.7:53");
    std::vector<uint8_t> buf(2048);
    for (size_t size : {size_t{1}, size_t{512}, size_t{1500}}) {
      auto d = Pattern(size);
      EXPECT_TRUE(co_await pc->WriteTo(d, to));
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(r->from, to);
      EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()) && r->n == size);
    }
    (void)pc->Close();
  }(), 30s);
  ASSERT_EQ(f.accepted.size(), 1u);
  EXPECT_EQ(f.accepted[0].request.command, socks5::kCmdUDPAssociate);
  EXPECT_EQ(f.accepted[0].conn->User(), "bob");
}

INSTANTIATE_TEST_SUITE_P(
    Transports, MieruRelay,
    ::testing::Values(Mode{"TCP", TransportProtocol::kTCP, HandshakeMode::kStandard},
                      Mode{"TCPNoWait", TransportProtocol::kTCP, HandshakeMode::kNoWait},
                      Mode{"UDP", TransportProtocol::kUDP, HandshakeMode::kStandard},
                      Mode{"UDPNoWait", TransportProtocol::kUDP, HandshakeMode::kNoWait},
                      Mode{"UDPLossy", TransportProtocol::kUDP, HandshakeMode::kStandard, 3, 4}),
    [](const auto& i) { return std::string(i.param.name); });

// A wrong password, or a user the server does not know, gets no session
// and no byte back.
TEST(Mieru, WrongUserRefused) {
  for (auto proto : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    for (auto [user, pass] : {std::pair{"alice", "wrong"}, {"mallory", "secret"}}) {
      SCOPED_TRACE(std::string(user) + (proto == TransportProtocol::kTCP ? " TCP" : " UDP"));
      Fixture f(proto);
      f.Echo();
      auto client = f.NewClient(user, pass);
      RunCo(f.io, [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1500ms);
        auto c = co_await client->DialContext(ctx, "tcp", *socks5::ParseAddr("example.com:80"));
        cancel();
        EXPECT_FALSE(c);
      }(), 20s);
      EXPECT_TRUE(f.accepted.empty());
      if (proto == TransportProtocol::kUDP) {
        EXPECT_EQ(f.lastUDP->received, 0);
        EXPECT_GT(f.lastUDP->sent.size(), 1u) << "the open request was sent again";
      }
    }
  }
}

// What a client sent, sent again from elsewhere, opens nothing; nor does
// what the server sent, reflected back to it (same key, wrong direction).
TEST(Mieru, ReplayAndReflectionRefused) {
  for (auto proto : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    SCOPED_TRACE(proto == TransportProtocol::kTCP ? "TCP" : "UDP");
    Fixture f(proto);
    f.Echo();
    auto client = f.NewClient("alice", "secret");
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto c = co_await client->DialContext(Context::Background(), "tcp",
                                            *socks5::ParseAddr("example.com:80"));
      EXPECT_TRUE(c);
      if (!c) co_return;
      EXPECT_TRUE(co_await EchoThrough(*c, Pattern(100)));
      for (bool reflect : {false, true}) {
        SCOPED_TRACE(reflect ? "reflected" : "replayed");
        if (proto == TransportProtocol::kTCP) {
          auto raw = co_await net::testing::DialLoopback(f.Port());
          EXPECT_TRUE(raw);
          EXPECT_TRUE(co_await (*raw)->Write(reflect ? f.lastTCP->got : f.lastTCP->sent));
          uint8_t b[16];
          auto n = co_await (*raw)->Read(b);
          EXPECT_FALSE(n) << "the server answered";
        } else {
          auto raw = BindUDP(f.io.get_executor(), "127.0.0.1:0");
          auto to = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(f.Port()));
          for (const auto& d : reflect ? f.lastUDP->got : f.lastUDP->sent) {
            (void)co_await raw->WriteTo(d, to);
          }
          (void)raw->SetReadDeadline(net::Clock::now() + 500ms);
          uint8_t b[2048];
          auto r = co_await raw->ReadFrom(b);
          EXPECT_FALSE(r) << "the server answered";
          (void)raw->Close();
        }
      }
      co_await Sleep(200ms);
      (void)(*c)->Close();
    }(), 20s);
    EXPECT_EQ(f.accepted.size(), 1u);
  }
}

TEST(Mieru, DatagramFrames) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"good", {0x00, 0x00, 0x02, 'h', 'i', 0xff}, true},
      {"bad start", {0x01, 0x00, 0x02, 'h', 'i', 0xff}, false},
      {"bad end", {0x00, 0x00, 0x02, 'h', 'i', 0xfe}, false},
      {"cut", {0x00, 0x00, 0x05, 'h', 'i'}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = net::testing::ConnPair(io);
    RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await a->Write(c.bytes));
      (void)a->CloseWrite();
      auto f = co_await ReadFrame(*b);
      EXPECT_EQ(bool(f), c.ok);
      if (f) {
        EXPECT_EQ(*f, std::vector<uint8_t>({'h', 'i'}));
      }
    }());
  }
}

TEST(Mieru, ConfigChecks) {
  EXPECT_EQ(BindingPorts({.port = 443}).value(), (std::pair<uint16_t, uint16_t>{443, 443}));
  EXPECT_EQ(BindingPorts({.portRange = "2000-2010"}).value(),
            (std::pair<uint16_t, uint16_t>{2000, 2010}));
  for (const char* bad : {"2010-2000", "0-10", "1-70000", "x", "10-", "1-2-3"}) {
    EXPECT_FALSE(BindingPorts({.portRange = bad})) << bad;
  }
  EXPECT_FALSE(BindingPorts({}));
  Server s;
  ServerConfig c{.portBindings = {{.port = 1}}, .users = {{"u", "p"}}};
  c.listen = [](std::string, std::string) -> Result<net::ListenerPtr> { return nullptr; };
  c.listenPacket = [](std::string, std::string) -> Result<net::PacketConnPtr> { return nullptr; };
  EXPECT_TRUE(s.Store(c));
  auto bad = c;
  bad.users = {};
  EXPECT_EQ(s.Store(bad).error().Message(), "users is empty");
  bad.users = {{"", "p"}};
  EXPECT_EQ(s.Store(bad).error().Message(), "username is empty");
  bad.users = {{"u", ""}};
  EXPECT_EQ(s.Store(bad).error().Message(), "password is empty");
  bad = c;
  bad.portBindings = {};
  EXPECT_EQ(s.Store(bad).error().Message(), "port is not set");
  EXPECT_TRUE(s.Stop()) << "stopping a server that never ran";
}

}  // namespace
}  // namespace quarl::mieru
