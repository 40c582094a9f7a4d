#include "proxycore/listener/mieru/mieru.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"

namespace quarl::listener::mieru {
namespace {

using namespace std::chrono_literals;
namespace mi = ::quarl::mieru;

TEST(MieruListener, ServerConfig) {
  const std::string wrap = "failed to build mieru server config: ";
  struct Case {
    const char* name;
    MieruServer s;
    std::string err;
  } cases[] = {
      {"lower-case transport", {.Ports = {{443, 443}}, .Transport = "tcp", .Users = {{"u", "p"}}},
       wrap + "failed to validate mieru option: transport must be TCP or UDP"},
      {"no users", {.Ports = {{443, 443}}, .Transport = "TCP"},
       wrap + "failed to validate mieru option: users is empty"},
      {"empty name", {.Ports = {{443, 443}}, .Transport = "UDP", .Users = {{"", "p"}}},
       wrap + "failed to validate mieru option: username is empty"},
      {"empty password", {.Ports = {{443, 443}}, .Transport = "UDP", .Users = {{"u", ""}}},
       wrap + "failed to validate mieru option: password is empty"},
      {"no port", {.Transport = "TCP", .Users = {{"u", "p"}}}, wrap + "port is not set"},
  };
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  listener::testing::IoThread io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = New(c.s, tunnel, {}, io.Executor());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.err);
  }
  auto cfg = buildMieruServerConfig(
      {.Ports = {{2000, 2010}, {443, 443}}, .Transport = "UDP", .Users = {{"u", "p"}}}, io.Executor());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->portBindings.size(), 2u);
  EXPECT_EQ(cfg->portBindings[0].portRange, "2000-2010");
  EXPECT_EQ(cfg->portBindings[0].protocol, mi::TransportProtocol::kUDP);
  EXPECT_EQ(cfg->portBindings[1].port, 443);
  EXPECT_EQ(static_cast<int>(mi::TransportProtocol::kUDP), 1);
  EXPECT_EQ(static_cast<int>(mi::TransportProtocol::kTCP), 2);
}

structure::Value V(std::string_view json) {
  return structure::FromJson(nlohmann::ordered_json::parse(json));
}

std::unique_ptr<mi::Client> NewClient(asio::any_io_executor ex, uint16_t port, std::string proto,
                                      std::string user, std::string pass) {
  mi::ClientConfig c;
  c.profile.user = std::move(user);
  c.profile.password = std::move(pass);
  c.profile.servers = {{.ipAddress = "127.0.0.1",
                        .portBindings = {{.port = port,
                                          .protocol = proto == "TCP" ? mi::TransportProtocol::kTCP
                                                                     : mi::TransportProtocol::kUDP}}}};
  c.dialer = [](ContextPtr, std::string, std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await net::testing::DialLoopback(netip::AddrPort::Parse(addr)->port());
    if (!c) co_return Unexpected(Error("dial failed"));
    co_return *c;
  };
  c.packetDialer = [ex](ContextPtr, std::string,
                        std::string) -> asio::awaitable<Result<net::PacketConnPtr>> {
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return net::PacketConnPtr(net::NewEnhanceUDPConn(std::move(s)));
  };
  auto cl = std::make_unique<mi::Client>();
  EXPECT_TRUE(cl->Store(std::move(c)));
  EXPECT_TRUE(cl->Start());
  return cl;
}

// A `mieru` entry through the routing engine: a connect over TCP reaches
// the origin with the session's user as the inbound user; a UDP
// association over UDP reaches an echo server and its replies come back.
TEST(MieruListener, EntryServes) {
  listener::testing::IoThread io;
  inbound::SetDefaultExecutor(io.Executor());
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  tunnel->SetUDPExecutor(io.Executor());
  asio::io_context cio;
  net::testing::TCPEcho echo(cio);
  net::testing::UDPEcho uecho(cio);
  for (std::string proto : {"TCP", "UDP"}) {
    SCOPED_TRACE(proto);
    const uint16_t port = net::testing::FreeLoopbackPort();
    auto e = ParseListener(V(fmt::format(
        R"({{"type": "mieru", "name": "mi", "listen": "127.0.0.1", "port": {}, "transport": "{}",
            "users": {{"alice": "secret", "bob": "pw"}}}})", port, proto)));
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE((*e)->Close()) << "closing an entry that never listened";
    ASSERT_TRUE((*e)->Listen(tunnel));
    EXPECT_EQ((*e)->Address(), fmt::format("127.0.0.1:{}", port));
    auto same = ParseListener(V(fmt::format(
        R"({{"type": "mieru", "name": "mi", "listen": "127.0.0.1", "port": "{}", "transport": "{}",
            "users": {{"bob": "pw", "alice": "secret"}}}})", port, proto)));
    EXPECT_TRUE((*e)->Config()->Equal(*(*same)->Config()));

    auto client = NewClient(cio.get_executor(), port, proto, "alice", "secret");
    net::testing::RunCo(cio, [&]() -> asio::awaitable<void> {
      auto ctx = Context::Background();
      if (proto == "TCP") {
        auto c = co_await client->DialContext(
            ctx, "tcp", *socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo.port())));
        EXPECT_TRUE(c);
        if (!c) co_return;
        const uint8_t msg[] = "hello through mieru";
        EXPECT_TRUE(co_await (*c)->Write(msg));
        std::array<uint8_t, sizeof msg> back;
        EXPECT_TRUE(co_await net::io::ReadFull(**c, back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), msg));
        (void)(*c)->Close();
      } else {
        auto c = co_await client->DialContext(ctx, "udp", *socks5::ParseAddr("0.0.0.0:0"));
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto pc = mi::NewPacketConn(*c);
        auto to = *net::Socksaddr::Parse(fmt::format("127.0.0.1:{}", uecho.port()));
        const uint8_t msg[] = "ping";
        EXPECT_TRUE(co_await pc->WriteTo(msg, to));
        std::array<uint8_t, 64> b;
        auto r = co_await pc->ReadFrom(b);
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->n, sizeof msg);
          EXPECT_EQ(r->from, to);
        }
        (void)pc->Close();
      }
    }(), 20s);
    auto m = tunnel->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::kMieru);
    EXPECT_EQ(m->InUser, "alice");
    EXPECT_EQ(m->InName, "mi");
    client.reset();
    EXPECT_TRUE((*e)->Close());
    EXPECT_TRUE((*e)->Close());
  }
}

}  // namespace
}  // namespace quarl::listener::mieru
