#include "proxycore/common/net/bind.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

namespace ip = asio::ip;

TEST(BindPacketConn, DatagramsAsStream) {
  asio::io_context io;
  ip::udp::socket peer(io, {ip::make_address("127.0.0.1"), 0});
  ip::udp::socket mine(io, {ip::make_address("127.0.0.1"), 0});
  auto remote = Socksaddr::FromAddrPort(
      {*netip::Addr::Parse("127.0.0.1"), peer.local_endpoint().port()});
  auto c = NewBindPacketConn(NewEnhanceUDPConn(std::move(mine)), remote);
  EXPECT_EQ(c->RemoteAddr(), remote);
  EXPECT_TRUE(c->LocalAddr().IsIP());

  std::string q = "query";
  auto w = testing::RunCo(io, c->Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}));
  ASSERT_TRUE(w);
  char got[16];
  ip::udp::endpoint from;
  size_t n = peer.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::string(got, n), "query");

  // A datagram longer than the read area is cut, not split over reads.
  peer.send_to(asio::buffer(std::string("0123456789")), from);
  peer.send_to(asio::buffer(std::string("ab")), from);
  std::array<uint8_t, 4> small;
  auto r1 = testing::RunCo(io, c->Read(small));
  ASSERT_TRUE(r1);
  EXPECT_EQ(std::string(small.begin(), small.begin() + *r1), "0123");
  auto r2 = testing::RunCo(io, c->Read(small));
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::string(small.begin(), small.begin() + *r2), "ab");
}

}  // namespace
}  // namespace quarl::net
