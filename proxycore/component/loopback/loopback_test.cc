#include "proxycore/component/loopback/loopback.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::loopback {
namespace {

TEST(Detector, RefusesOwnConnectionUntilClosed) {
  boost::asio::io_context io;
  // `out` plays the direct outbound's dialled socket, `in` what the inbound
  // accepted: its source is out's local address.
  auto [out, in] = net::testing::ConnPair(io);
  auto det = NewDetector();
  ASSERT_TRUE(det);
  auto tracked = NewConn(det.get(), out);
  auto src = in->RemoteAddr().AddrPort();
  auto r = CheckConn(det.get(), src, "1.2.3.4:80");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject));
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: 1.2.3.4:80");
  // An IPv4-mapped source is the same source.
  netip::AddrPort mapped(netip::Addr::From16(src.addr().As16()), src.port());
  EXPECT_FALSE(CheckConn(det.get(), mapped, "x:1"));
  EXPECT_TRUE(CheckConn(det.get(), in->LocalAddr().AddrPort(), "x:1"));
  (void)tracked->Close();
  EXPECT_TRUE(CheckConn(det.get(), src, "1.2.3.4:80"));
  EXPECT_TRUE(CheckConn(nullptr, src, "1.2.3.4:80"));
}

TEST(Detector, EnvironmentSwitchTexts) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolEnv(on)) << on;
  for (const char* off : {"yes", "0", "false", ""}) EXPECT_FALSE(ParseBoolEnv(off)) << off;
  EXPECT_FALSE(ParseBoolEnv(nullptr));
}

}  // namespace
}  // namespace quarl::loopback
