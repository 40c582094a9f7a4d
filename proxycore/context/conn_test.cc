#include "proxycore/context/conn.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::context {
namespace {

TEST(ConnContext, FreshIdsSharedMetadataBufferedConn) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto m = std::make_shared<constant::Metadata>();
  auto c1 = NewConnContext(a, m);
  auto c2 = NewConnContext(b, m);
  EXPECT_NE(c1->ID(), c2->ID());
  EXPECT_EQ(c1->Metadata().get(), m.get());
  EXPECT_EQ(c1->Conn()->Upstream(), a.get());
  // A connection that already buffers is not wrapped twice.
  auto c3 = NewConnContext(c1->Conn(), m);
  EXPECT_EQ(c3->Conn(), c1->Conn());
}

TEST(DNSContext, PassesParentThroughAndStartsUntyped) {
  auto [parent, cancel] = WithCancel(WithValue(Background(), "k", std::any(5)));
  DNSContext dc(parent);
  EXPECT_EQ(dc.Type(), "");
  EXPECT_FALSE(dc.Done());
  EXPECT_EQ(std::any_cast<int>(*dc.Value("k")), 5);
  cancel();
  EXPECT_TRUE(dc.Done());
  ASSERT_TRUE(dc.Err());
  EXPECT_TRUE(dc.Err()->Is(ErrCanceled));
  dc.SetType(std::string(kDNSTypeRaw));
  EXPECT_EQ(dc.Type(), "raw");
  EXPECT_NE(DNSContext(parent).ID(), dc.ID());
}

}  // namespace
}  // namespace quarl::context
