#include "proxycore/component/loopback/loopback.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connection to `to` from 127.0.0.1:`from_port` (any port when 0), made
// the way two sockets of one host may share a source port: both allow reuse.
std::pair<net::ConnPtr, net::ConnPtr> Connect(asio::io_context& io, tcp::acceptor& to,
                                              uint16_t from_port = 0) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  s.bind({asio::ip::make_address("127.0.0.1"), from_port});
  s.connect(to.local_endpoint());
  return {net::NewTCPConn(std::move(s)), net::NewTCPConn(to.accept())};
}

// What an inbound of type `t` records for the accepted connection `in` whose
// client asked for `dst`.
constant::Metadata Inbound(constant::Type t, const net::Conn& in, const std::string& dst) {
  constant::Metadata m;
  m.Type = t;
  auto src = in.RemoteAddr(), at = in.LocalAddr();
  m.SrcIP = src.addr;
  m.SrcPort = src.port;
  m.InIP = at.addr;
  m.InPort = at.port;
  EXPECT_TRUE(m.SetRemoteAddress(dst));
  return m;
}

// A new configuration replaces the direct outbound (and its detector) while
// the old one's connections still run: closing them later must not touch a
// detector that is gone.
TEST(Detector, ConnectionsKeepTheirDetectorAlive) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [out, in] = Connect(io, listener);
  auto det = NewDetector();
  ASSERT_TRUE(det);
  std::weak_ptr<Detector> weak = det;
  auto tracked = NewConn(det, out);
  det.reset();  // the outbound that owned it is gone
  EXPECT_FALSE(weak.expired());
  (void)tracked->Close();
  tracked.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Detector, RefusesOwnConnectionToOwnListenerUntilClosed) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The direct outbound dials the core's own listener.
  auto [out, in] = Connect(io, listener);
  auto det = NewDetector();
  ASSERT_TRUE(det);
  auto tracked = NewConn(det, out);
  auto m = Inbound(constant::Type::kHTTP, *in, "1.2.3.4:80");
  auto r = CheckConn(det.get(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject));
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: 1.2.3.4:80");
  // IPv4-mapped addresses are the same addresses.
  auto mapped = m;
  mapped.SrcIP = netip::Addr::From16(m.SrcIP.As16());
  mapped.InIP = netip::Addr::From16(m.InIP.As16());
  EXPECT_FALSE(CheckConn(det.get(), mapped));
  EXPECT_TRUE(CheckConn(nullptr, m));
  (void)tracked->Close();
  EXPECT_TRUE(CheckConn(det.get(), m));
}

// The kernel hands one ephemeral port to connections whose destinations
// differ: a client of our listener can share the source of an open outbound
// connection of ours to an origin without being that connection.
TEST(Detector, ServesUnrelatedClientSharingSourceOfOutbound) {
  asio::io_context io;
  tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto det = NewDetector();
  ASSERT_TRUE(det);
  auto [out, at_origin] = Connect(io, origin);
  auto tracked = NewConn(det, out);
  auto [client, in] = Connect(io, listener, out->LocalAddr().port);
  ASSERT_EQ(in->RemoteAddr().AddrPort(), out->LocalAddr().AddrPort());
  const std::string to_origin = origin.local_endpoint().address().to_string() + ":" +
                                std::to_string(origin.local_endpoint().port());
  // The client asks for the very origin our connection goes to. Inbounds that
  // keep the destination the sender gave would have seen our connection
  // itself, redirected to them: that one is a loop.
  struct Case {
    constant::Type type;
    bool loop;
  } cases[] = {{constant::Type::kHTTP, false},  {constant::Type::kSocks5, false},
               {constant::Type::kTunnel, false}, {constant::Type::kRedir, true},
               {constant::Type::kTProxy, true},  {constant::Type::kTun, true}};
  for (const auto& c : cases) {
    auto m = Inbound(c.type, *in, to_origin);
    EXPECT_EQ(!CheckConn(det.get(), m), c.loop) << constant::String(c.type);
  }
  // A real loop from the same port, to another listener of the core, stays
  // refused after the first connection's close.
  tcp::acceptor listener2(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [out2, in2] = Connect(io, listener2, out->LocalAddr().port);
  auto tracked2 = NewConn(det, out2);
  EXPECT_FALSE(CheckConn(det.get(), Inbound(constant::Type::kHTTP, *in2, to_origin)));
  (void)tracked->Close();
  EXPECT_FALSE(CheckConn(det.get(), Inbound(constant::Type::kHTTP, *in2, to_origin)));
  (void)tracked2->Close();
  EXPECT_TRUE(CheckConn(det.get(), Inbound(constant::Type::kHTTP, *in2, to_origin)));
}

TEST(Detector, EnvironmentSwitchTexts) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolEnv(on)) << on;
  for (const char* off : {"yes", "0", "false", ""}) EXPECT_FALSE(ParseBoolEnv(off)) << off;
  EXPECT_FALSE(ParseBoolEnv(nullptr));
}

}  // namespace
}  // namespace quarl::loopback
