#include "proxycore/listener/handler/handler.h"

#include <cerrno>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/log/log.h"
#include "proxycore/log/testing.h"
#include "proxycore/transport/uot/uot.h"
#include "proxycore/transport/vmess/packetaddr.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::handler {
namespace {

// Metadata of an inbound that names no protocol.
InboundMetadata Meta(net::Socksaddr source, net::Socksaddr destination = {}) {
  InboundMetadata m;
  m.Source = std::move(source);
  m.Destination = std::move(destination);
  return m;
}

namespace asio = boost::asio;
using ::testing::HasSubstr;

net::Socksaddr A(std::string_view s) { return *net::Socksaddr::Parse(s); }

// Records what it is given and serves nothing.
class RecordingTunnel : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr, constant::MetadataPtr m) override { streams.push_back(m); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    packets.emplace_back(p, m);
  }
  constant::NatTablePtr NatTable() override { return nullptr; }
  std::vector<constant::MetadataPtr> streams;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

// Gives its datagrams, then fails with `end`; records what is written.
class FakePacketConn : public net::PacketConn {
 public:
  FakePacketConn(asio::any_io_executor ex, std::deque<std::pair<std::string, net::Socksaddr>> in,
                 Error end)
      : ex_(ex), in_(std::move(in)), end_(std::move(end)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    if (in_.empty()) co_return Result<Packet>(Unexpected(end_));
    auto [data, from] = in_.front();
    in_.pop_front();
    std::copy(data.begin(), data.end(), buf.begin());
    co_return Packet{data.size(), from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    written.emplace_back(std::string(buf.begin(), buf.end()), to);
    co_return buf.size();
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  net::Socksaddr LocalAddr() const override { return A("127.0.0.1:7000"); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  std::vector<std::pair<std::string, net::Socksaddr>> written;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::deque<std::pair<std::string, net::Socksaddr>> in_;
  Error end_;
};

class HandlerTest : public ::testing::Test {
 protected:
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io_, std::move(aw), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }
  ListenerHandlerPtr Make(constant::Type type) {
    ListenerConfig config;
    config.Tunnel = tunnel_;
    config.Type = type;
    config.Additions = {inbound::WithInName("handler"), inbound::WithSpecialRules("r")};
    return *NewListenerHandler(config);
  }
  // A context as a server fills it: its own additions and the user.
  ContextPtr ServerContext() {
    inbound::Additions add = {inbound::WithInName("server")};
    auto ctx = Context::WithValue(Background(), std::string(kAdditionsKey), add);
    return Context::WithValue(ctx, std::string(kUserKey), std::string("alice"));
  }

  asio::io_context io_;
  std::shared_ptr<RecordingTunnel> tunnel_ = std::make_shared<RecordingTunnel>();
};

// Hands on what it is given and says when enough has arrived.
class CountingTunnel : public RecordingTunnel {
 public:
  explicit CountingTunnel(size_t want) : want_(want) {}
  void HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    conns.push_back(c);
    RecordingTunnel::HandleTCPConn(c, m);
    Check();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    RecordingTunnel::HandleUDPPacket(p, m);
    Check();
  }
  net::Event enough;
  std::vector<net::ConnPtr> conns;

 private:
  void Check() {
    if (streams.size() + packets.size() >= want_) enough.Fire();
  }
  size_t want_;
};

// A multiplexing carrier is served by the handler: each of its streams and
// packet streams reaches the engine as a connection of its own to the
// stream's destination, with the carrier's source and the server's extras.
TEST_F(HandlerTest, ServesMultiplexingCarriers) {
  auto tunnel = std::make_shared<CountingTunnel>(3);
  ListenerConfig config;
  config.Tunnel = tunnel;
  config.Type = constant::Type::kShadowsocks;
  config.Additions = {inbound::WithInName("handler")};
  auto h = *NewListenerHandler(config);
  auto ctx = ServerContext();
  mux::ClientOptions opt;
  opt.protocol = "smux";
  opt.dial = [&](ContextPtr, net::Socksaddr dest) -> asio::awaitable<Result<net::ConnPtr>> {
    auto [near, far] = net::deadline::Pipe(io_.get_executor());
    asio::co_spawn(io_, h->NewConnection(ctx, far, Meta(A("10.0.0.9:4000"), dest)),
                   asio::detached);
    co_return near;
  };
  auto client = *mux::NewClient(opt);
  net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    auto a = co_await client->DialContext(Background(), net::Socksaddr::FromFqdn("a.example", 80));
    auto b = co_await client->DialContext(Background(), A("192.0.2.1:443"));
    auto pc = co_await client->ListenPacket(Background(), A("192.0.2.53:53"));
    EXPECT_TRUE(a && b && pc);
    const std::string q = "query";
    EXPECT_TRUE(co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(q.data()), q.size()},
                                        A("192.0.2.53:53")));
    co_await net::WaitAny(&tunnel->enough);
    // Replies travel back over the carrier.
    const std::string hi = "hello";
    EXPECT_TRUE(co_await tunnel->conns[0]->Write(
        {reinterpret_cast<const uint8_t*>(hi.data()), hi.size()}));
    std::array<uint8_t, 16> buf;
    auto n = co_await (*a)->Read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n.value_or(0)), hi);
    client->Reset();
  }());
  ASSERT_EQ(tunnel->streams.size(), 2u);
  EXPECT_EQ(tunnel->streams[0]->Host, "a.example");
  EXPECT_EQ(tunnel->streams[0]->DstPort, 80);
  EXPECT_EQ(tunnel->streams[1]->DstIP.String(), "192.0.2.1");
  for (const auto& m : tunnel->streams) {
    EXPECT_EQ(m->Type, constant::Type::kShadowsocks);
    EXPECT_EQ(m->SrcIP.String(), "10.0.0.9");
    EXPECT_EQ(m->InName, "server");
    EXPECT_EQ(m->InUser, "alice");
  }
  ASSERT_EQ(tunnel->packets.size(), 1u);
  auto& [packet, pm] = tunnel->packets[0];
  EXPECT_EQ(std::string(packet->Data().begin(), packet->Data().end()), "query");
  EXPECT_EQ(pm->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(pm->DstIP.String(), "192.0.2.53");
  EXPECT_EQ(pm->DstPort, 53);
}

TEST_F(HandlerTest, StreamsBecomeRecordsWithTheServersExtras) {
  auto h = Make(constant::Type::kTrojan);
  auto [near, far] = net::deadline::Pipe(io_.get_executor());
  auto r = Run(h->NewConnection(ServerContext(), far,
                                {.Protocol = "trojan",
                                 .Source = A("[::ffff:10.0.0.1]:5000"),
                                 .Destination = net::Socksaddr::FromFqdn("example.com", 443)}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(tunnel_->streams.size(), 1u);
  auto m = tunnel_->streams[0];
  EXPECT_EQ(m->NetWork, constant::NetWork::kTCP);
  EXPECT_EQ(m->Type, constant::Type::kTrojan);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->InName, "server") << "the server's additions come after the handler's";
  EXPECT_EQ(m->InUser, "alice");
  EXPECT_EQ(m->SpecialRules, "r");
  ASSERT_TRUE(m->RawSrcAddr);
  EXPECT_EQ(m->RawSrcAddr->String(), "10.0.0.1:5000");
  EXPECT_FALSE(m->RawDstAddr) << "a host name is no raw address";

  auto nr = Run(h->ParseSpecialFqdn(Background(), far,
                                    Meta({}, net::Socksaddr::FromFqdn("a.com", 1))));
  EXPECT_EQ(nr.error().Message(), "not special fqdn");

  // A stream whose destination the server read itself: the call's additions.
  Run(h->HandleSocket(*socks5::ParseAddr("1.2.3.4:80"), far, {inbound::WithInUser("bob")}));
  ASSERT_EQ(tunnel_->streams.size(), 2u);
  EXPECT_EQ(tunnel_->streams[1]->InUser, "bob");
  EXPECT_EQ(tunnel_->streams[1]->InName, "handler");
  EXPECT_EQ(tunnel_->streams[1]->DstIP.String(), "1.2.3.4");
}

TEST_F(HandlerTest, EveryPacketConnectionIsAFlowOfItsOwn) {
  auto h = Make(constant::Type::kShadowsocks);
  auto pc1 = std::make_shared<FakePacketConn>(io_.get_executor(),
                                              std::deque<std::pair<std::string, net::Socksaddr>>{
                                                  {"q1", A("1.1.1.1:53")}, {"q2", A("8.8.8.8:53")}},
                                              ErrClosed);
  auto pc2 = std::make_shared<FakePacketConn>(
      io_.get_executor(),
      std::deque<std::pair<std::string, net::Socksaddr>>{{"q3", A("1.1.1.1:53")}}, Error("boom"));
  const auto src = A("10.0.0.1:5000");
  EXPECT_TRUE(Run(h->NewPacketConnection(Background(), pc1, Meta(src))));
  auto r2 = Run(h->NewPacketConnection(Background(), pc2, Meta(src)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "boom");
  EXPECT_TRUE(pc1->closed);
  EXPECT_TRUE(pc2->closed);

  auto& p = tunnel_->packets;
  ASSERT_EQ(p.size(), 3u);
  // Each datagram keeps its own destination; one key per packet connection.
  EXPECT_EQ(p[0].second->DstIP.String(), "1.1.1.1");
  EXPECT_EQ(p[1].second->DstIP.String(), "8.8.8.8");
  EXPECT_EQ(p[0].first->LocalAddr().String(), p[1].first->LocalAddr().String());
  EXPECT_NE(p[0].first->LocalAddr().String(), p[2].first->LocalAddr().String());
  EXPECT_EQ(p[0].second->SrcIP.String(), "10.0.0.1");
  EXPECT_EQ(p[0].second->InPort, 7000);
  EXPECT_EQ(p[0].second->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(std::string(p[1].first->Data().begin(), p[1].first->Data().end()), "q2");

  // The connection has ended: late replies fail instead of being written.
  std::string reply = "a";
  auto w = Run(
      p[0].first->WriteBack({reinterpret_cast<const uint8_t*>(reply.data()), 1}, A("1.1.1.1:53")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "writeBack to closed connection");
  EXPECT_TRUE(pc1->written.empty());
}

std::span<const uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The packet-address form: each datagram names its own destination (a
// record each), replies name their source; a datagram naming no address it
// can carry is passed over.
TEST_F(HandlerTest, PacketAddressDatagramsCarryTheirOwnAddress) {
  auto h = Make(constant::Type::kVmess);
  auto enc = [](std::string_view to, std::string_view data) {
    auto p = *vmess::EncodePacketAddr(A(to), S(std::string(data)));
    return std::string(p.begin(), p.end());
  };
  const auto magic = vmess::PacketAddrDestination();
  auto pc = std::make_shared<FakePacketConn>(
      io_.get_executor(),
      std::deque<std::pair<std::string, net::Socksaddr>>{{enc("1.1.1.1:53", "q1"), magic},
                                                         {"\x07junk", magic},
                                                         {enc("[2001:db8::5]:443", "q2"), magic}},
      ErrEOF);
  EXPECT_TRUE(Run(h->NewPacketConnection(Background(), pc, Meta(A("10.0.0.1:5000"), magic))));
  auto& p = tunnel_->packets;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].second->DstIP.String(), "1.1.1.1");
  EXPECT_EQ(p[0].second->DstPort, 53);
  EXPECT_EQ(std::string(p[0].first->Data().begin(), p[0].first->Data().end()), "q1");
  EXPECT_EQ(p[1].second->DstIP.String(), "2001:db8::5");
  EXPECT_EQ(p[1].second->DstPort, 443);
}

// Answers every datagram from 203.0.113.1 at its destination port, one
// reply at a time as the engine's flow does.
class ReplyingTunnel : public RecordingTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    RecordingTunnel::HandleUDPPacket(p, m);
    asio::co_spawn(ex, Reply(&lock, p, m->DstPort), asio::detached);
  }
  static asio::awaitable<void> Reply(net::AsyncLock* lock, constant::UDPPacketPtr p,
                                     uint16_t port) {
    co_await lock->Lock();
    net::AsyncLock::Guard g{*lock};
    std::string r = "re:" + std::string(p->Data().begin(), p->Data().end());
    auto from = *net::Socksaddr::Parse("203.0.113.1:" + std::to_string(port));
    (void)co_await p->WriteBack(S(r), from);
  }
  asio::any_io_executor ex;
  net::AsyncLock lock;
};

// UDP over TCP, both versions: version 1 datagrams keep their own
// destinations (never 0.0.0.0); version 2 opens with a request, and in
// connect mode every datagram goes to the request's destination and frames
// carry no address, both ways. A broken request is "read UoT request".
TEST_F(HandlerTest, UdpOverTcpStreams) {
  auto tunnel = std::make_shared<ReplyingTunnel>();
  tunnel->ex = io_.get_executor();
  ListenerConfig config;
  config.Tunnel = tunnel;
  config.Type = constant::Type::kShadowsocks;
  auto h = *NewListenerHandler(config);
  struct Case {
    const char* name;
    std::string_view magic;
    bool v2, connect;
    std::vector<std::string> dests;  // of the records
  } cases[] = {
      {"v1", kUoTV1Destination, false, false, {"1.1.1.1:53", "ex.com:7"}},
      {"v2", kUoTV2Destination, true, false, {"1.1.1.1:53", "ex.com:7"}},
      {"v2 connect", kUoTV2Destination, true, true, {"192.0.2.9:99", "192.0.2.9:99"}},
  };
  for (const auto& c : cases) {
    tunnel->packets.clear();
    auto [near, far] = net::deadline::Pipe(io_.get_executor());
    asio::co_spawn(io_, h->NewConnection(Background(), far,
                                         Meta(A("10.0.0.1:5000"),
                                              net::Socksaddr::FromFqdn(std::string(c.magic), 0))),
                   asio::detached);
    net::PacketConnPtr client =
        !c.v2 ? uot::NewConn(near, {}, false)
              : c.connect ? uot::NewConnectConn(near, A("192.0.2.9:99"), true)
                          : uot::NewConn(near, A("192.0.2.9:99"), true);
    std::vector<std::pair<std::string, std::string>> replies;
    net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      std::string q1 = "q1", q2 = "q2";
      EXPECT_TRUE(co_await client->WriteTo(S(q1), A("1.1.1.1:53")));
      EXPECT_TRUE(co_await client->WriteTo(S(q2), net::Socksaddr::FromFqdn("ex.com", 7)));
      std::array<uint8_t, 32> buf;
      for (int i = 0; i < 2; ++i) {
        auto r = co_await client->ReadFrom(buf);
        if (!r) break;
        replies.emplace_back(std::string(buf.begin(), buf.begin() + r->n), r->from.String());
      }
      (void)client->Close();
    }());
    ASSERT_EQ(tunnel->packets.size(), c.dests.size()) << c.name;
    for (size_t i = 0; i < c.dests.size(); ++i) {
      auto& m = tunnel->packets[i].second;
      EXPECT_EQ(m->RemoteAddress(), c.dests[i]) << c.name;
      EXPECT_EQ(m->NetWork, constant::NetWork::kUDP) << c.name;
    }
    // In connect mode the reply's source is the request's destination.
    std::string from2 = c.connect ? "192.0.2.9:99" : "203.0.113.1:7";
    std::string from1 = c.connect ? "192.0.2.9:99" : "203.0.113.1:53";
    EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{
                           {"re:q1", from1}, {"re:q2", from2}}))
        << c.name;
  }
  // Broken requests: an unknown address type, an empty name.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 9, 1, 2, 3, 4, 0, 5},
                                   std::vector<uint8_t>{1, 3, 0, 0, 5}}) {
    auto [near, far] = net::deadline::Pipe(io_.get_executor());
    auto r = net::testing::RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
      asio::co_spawn(io_, [](net::ConnPtr c, std::vector<uint8_t> b) -> asio::awaitable<void> {
        (void)co_await c->Write(b);
      }(near, bad), asio::detached);
      co_return co_await h->NewConnection(
          Background(), far,
          Meta(A("10.0.0.1:5000"), net::Socksaddr::FromFqdn(std::string(kUoTV2Destination), 0)));
    }());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("read UoT request: "));
    (void)near->Close();
  }
}

// A stream whose reserved destination the server read itself (the Trojan
// and classic Shadowsocks servers): served as UDP over TCP with the call's
// additions on every record.
TEST_F(HandlerTest, HandleSocketServesReservedNames) {
  auto h = Make(constant::Type::kTrojan);
  auto [near, far] = net::deadline::Pipe(io_.get_executor());
  auto client = uot::NewConn(near, {}, false);
  net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, h->HandleSocket(*socks5::ParseAddr("sp.udp-over-tcp.arpa:0"), far,
                                        {inbound::WithInUser("bob")}),
                   asio::detached);
    std::string q = "q";
    EXPECT_TRUE(co_await client->WriteTo(S(q), A("192.0.2.1:53")));
    EXPECT_TRUE(co_await client->WriteTo(S(q), A("192.0.2.2:53")));
    (void)client->Close();
  }());
  ASSERT_EQ(tunnel_->packets.size(), 2u);
  EXPECT_EQ(tunnel_->packets[0].second->RemoteAddress(), "192.0.2.1:53");
  EXPECT_EQ(tunnel_->packets[1].second->RemoteAddress(), "192.0.2.2:53");
  EXPECT_EQ(tunnel_->packets[1].second->InUser, "bob");
  EXPECT_EQ(tunnel_->packets[1].second->InName, "handler");
  EXPECT_TRUE(tunnel_->streams.empty());
}

// A VMess/VLESS multiplexed stream: every TCP sub-connection and the XUDP
// session become records of their own with the stream's source and the
// server's extras; the stream itself never reaches the engine.
TEST_F(HandlerTest, ServesVmessMultiplexedStreams) {
  auto tunnel = std::make_shared<CountingTunnel>(4);
  ListenerConfig config;
  config.Tunnel = tunnel;
  config.Type = constant::Type::kVmess;
  config.Additions = {inbound::WithInName("handler")};
  auto h = *NewListenerHandler(config);
  auto [near, far] = net::deadline::Pipe(io_.get_executor());
  asio::co_spawn(io_, h->NewConnection(ServerContext(), far,
                                       Meta(A("10.0.0.9:4000"),
                                            net::Socksaddr::FromFqdn(
                                                std::string(kVmessMuxDestination), 0))),
                 asio::detached);
  net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    auto d1 = net::Socksaddr::FromFqdn("a.example", 80), d2 = A("192.0.2.1:443");
    for (auto [id, d] : {std::pair{uint16_t(1), &d1}, std::pair{uint16_t(2), &d2}}) {
      auto f = *vmess::EncodeMuxHead(id, vmess::kXUDPStatusNew, 0, vmess::kMuxNetworkTCP, d, 0);
      EXPECT_TRUE(co_await near->Write(f));
    }
    // The XUDP session rides on the same stream as ID 0.
    auto x = vmess::NewXUDPConn(near, A("192.0.2.53:53"), {1, 2, 3, 4, 5, 6, 7, 8});
    std::string q = "query", q2 = "other";
    EXPECT_TRUE(co_await x->WriteTo(S(q), A("192.0.2.53:53")));
    EXPECT_TRUE(co_await x->WriteTo(S(q2), A("198.51.100.1:123")));
    co_await net::WaitAny(&tunnel->enough);
    (void)near->Close();
  }());
  ASSERT_EQ(tunnel->streams.size(), 2u);
  EXPECT_EQ(tunnel->streams[0]->Host, "a.example");
  EXPECT_EQ(tunnel->streams[1]->DstIP.String(), "192.0.2.1");
  for (const auto& m : tunnel->streams) {
    EXPECT_EQ(m->Type, constant::Type::kVmess);
    EXPECT_EQ(m->SrcIP.String(), "10.0.0.9");
    EXPECT_EQ(m->InName, "server");
    EXPECT_EQ(m->InUser, "alice");
  }
  ASSERT_EQ(tunnel->packets.size(), 2u);
  EXPECT_EQ(tunnel->packets[0].second->RemoteAddress(), "192.0.2.53:53");
  EXPECT_EQ(tunnel->packets[1].second->RemoteAddress(), "198.51.100.1:123");
  EXPECT_EQ(tunnel->packets[1].second->InUser, "alice");
}

// An XUDP client's global ID names its flow: the datagrams of its next
// Mux.Cool carrier (a reconnect) share the engine's flow, and its replies
// go to the carrier that sent last; another user's same ID, or no ID, is
// a flow of its own. Users without a name are told apart by their
// credentials' scope.
TEST_F(HandlerTest, XUDPGlobalIDKeepsTheFlowAcrossCarriers) {
  auto user_ctx = [](std::string user, std::string scope) {
    auto ctx = Context::WithValue(Background(), std::string(kUserKey), std::move(user));
    if (scope.empty()) return ctx;
    return Context::WithValue(ctx, std::string(kFlowScopeKey), std::move(scope));
  };
  struct Carrier {
    std::string user;
    bool with_id;
    std::string scope;
  } carriers[] = {{"alice", true, ""}, {"alice", true, ""}, {"bob", true, ""},
                  {"alice", false, ""}, {"", true, "key-1"}, {"", true, "key-2"},
                  {"", true, "key-1"}};
  std::vector<std::string> keys;
  std::vector<constant::UDPPacketPtr> firsts;
  for (const auto& c : carriers) {
    auto tunnel = std::make_shared<CountingTunnel>(1);
    ListenerConfig config;
    config.Tunnel = tunnel;
    config.Type = constant::Type::kVmess;
    auto h = *NewListenerHandler(config);
    auto [near, far] = net::deadline::Pipe(io_.get_executor());
    asio::co_spawn(io_, h->NewConnection(user_ctx(c.user, c.scope), far,
                                         Meta(A("10.0.0.9:4000"),
                                              net::Socksaddr::FromFqdn(
                                                  std::string(kVmessMuxDestination), 0))),
                   asio::detached);
    net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      const auto dst = A("192.0.2.53:53");
      std::string q = "query";
      if (c.with_id) {
        auto x = vmess::NewXUDPConn(near, dst, {1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_TRUE(co_await x->WriteTo(S(q), dst));
      } else {
        // A New frame without the ID, as older clients send it.
        auto f = *vmess::EncodeMuxHead(0, vmess::kXUDPStatusNew, vmess::kXUDPOptionData,
                                       vmess::kXUDPNetworkUDP, &dst, q.size());
        f.insert(f.end(), q.begin(), q.end());
        EXPECT_TRUE(co_await near->Write(f));
      }
      co_await net::WaitAny(&tunnel->enough);
      if (!firsts.empty()) {
        // The earlier carrier has ended: a reply through its packet fails.
        std::string r = "late";
        auto w = co_await firsts.back()->WriteBack(S(r), dst);
        EXPECT_FALSE(w);
      }
      (void)near->Close();
    }());
    ASSERT_EQ(tunnel->packets.size(), 1u);
    keys.push_back(tunnel->packets[0].first->LocalAddr().String());
    firsts.push_back(tunnel->packets[0].first);
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[0], keys[3]);
  EXPECT_NE(keys[2], keys[3]);
  EXPECT_EQ(keys[0].rfind("xudp-", 0), 0u) << keys[0];
  EXPECT_NE(keys[4], keys[5]) << "two users without a name";
  EXPECT_EQ(keys[4], keys[6]);
}

TEST_F(HandlerTest, TunDatagramsAreKeyedByTheirSource) {
  auto h = Make(constant::Type::kTun);
  auto writer = std::make_shared<FakePacketConn>(
      io_.get_executor(), std::deque<std::pair<std::string, net::Socksaddr>>{}, ErrClosed);
  h->NewPacket(Background(), {'x'}, Meta(A("10.0.0.2:6000"), A("9.9.9.9:53")),
               writer);
  h->NewPacket(
      Background(), {'y'},
      Meta(A("10.0.0.2:6000"), net::Socksaddr::FromFqdn("dns.example", 53)),
      writer);
  auto& p = tunnel_->packets;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first->LocalAddr().String(), "10.0.0.2:6000");
  ASSERT_TRUE(p[0].second->RawDstAddr);
  EXPECT_EQ(p[0].second->RawDstAddr->String(), "9.9.9.9:53");
  EXPECT_TRUE(p[0].second->RawSrcAddr);
  EXPECT_FALSE(p[1].second->RawDstAddr);
  EXPECT_EQ(p[1].second->Host, "dns.example");

  std::string reply = "answer";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  auto w = Run(p[0].first->WriteBack(data, A("9.9.9.9:53")));
  ASSERT_TRUE(w);
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->written[0].first, "answer");
  EXPECT_EQ(writer->written[0].second.String(), "9.9.9.9:53");
  EXPECT_EQ(Run(p[0].first->WriteBack(data, net::Socksaddr{})).error().Message(),
            "address is invalid");
}

TEST_F(HandlerTest, ErrorsConversionAndDialer) {
  struct Case {
    Error err;
    bool ignore;
  } cases[] = {
      {ErrDeadlineExceeded, true},
      {ErrEOF, true},
      {ErrClosed, true},
      {Wrap(ErrCanceled, "read"), true},
      {ErrContextDeadline, true},
      {Error::FromErrno(EPIPE), true},
      {Error::FromErrno(ECONNRESET), true},
      {Error::FromErrno(ENOTCONN), true},
      {Error::FromErrno(EACCES), false},
      {Error("boom"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignore) << c.err.Message();

  auto sub = *log::Subscribe();
  Make(constant::Type::kTun)->NewError(Error("device gone"));
  auto events = log::testing::DrainPayloads(sub);
  log::UnSubscribe(sub);
  EXPECT_EQ(events, std::vector<std::string>{"Tun listener get error: device gone"});
  EXPECT_EQ(Make(constant::Type::kTun)->TypeMutation(constant::Type::kInner)->Config().Type,
            constant::Type::kInner);

  constant::Metadata m;
  m.Type = constant::Type::kSocks5;
  m.SrcIP = *netip::Addr::Parse("10.0.0.1");
  m.SrcPort = 1;
  m.DstPort = 80;
  auto md = ConvertMetadata(m);
  EXPECT_EQ(md.Protocol, "Socks5");
  EXPECT_EQ(md.Destination.fqdn, "<nil>");
  m.DstIP = *netip::Addr::Parse("1.2.3.4");
  EXPECT_EQ(ConvertMetadata(m).Destination.String(), "1.2.3.4:80");
  m.Host = "a.com";
  EXPECT_EQ(ConvertMetadata(m).Destination.fqdn, "a.com");

  Dialer d(tunnel_, "P");
  EXPECT_EQ(d.DialContext(Background(), "udp", A("1.2.3.4:53")).error().Message(),
            "unsupported network udp");
  EXPECT_EQ(d.ListenPacket(Background(), A("1.2.3.4:53")).error().Message(),
            "unsupported ListenPacket");
  inbound::SetDefaultExecutor(io_.get_executor());
  auto c = d.DialContext(Background(), "tcp4", A("1.2.3.4:443"));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(tunnel_->streams.size(), 1u);
  EXPECT_EQ(tunnel_->streams[0]->SpecialProxy, "P");
  EXPECT_EQ(tunnel_->streams[0]->Type, constant::Type::kInner);
}

}  // namespace
}  // namespace quarl::handler
