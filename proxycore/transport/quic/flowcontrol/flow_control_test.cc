#include "proxycore/transport/quic/flowcontrol/flow_control.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::flowcontrol {
namespace {

using congestion::kMillisecond;

TEST(ReceiveWindowTest, LimitMovesOnOnceHalfIsConsumed) {
  ReceiveWindow w(1000, 1000);
  ASSERT_TRUE(w.OnReceived(600));
  w.OnConsumed(400, 1, 0);
  EXPECT_FALSE(w.UpdatePending()) << "more than half the window is left";
  w.OnConsumed(100, 2, 0);
  ASSERT_TRUE(w.UpdatePending());
  EXPECT_EQ(w.TakeUpdate(), 1500u);
  EXPECT_FALSE(w.UpdatePending());
  w.OnUpdateLost(1500);
  EXPECT_TRUE(w.UpdatePending()) << "a lost update is sent again with the current limit";
  w.OnConsumed(200, 3, 0);  // consumption stops at what arrived (600)
  EXPECT_EQ(w.Consumed(), 600u);

  ASSERT_TRUE(w.OnReceived(900));  // exactly the limit
  auto err = w.OnReceived(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, wire::ErrorCode::kFlowControlError);
}

struct TuneCase {
  const char* name;
  Duration between_updates;
  Duration srtt;
  uint64_t want_window;
};

TEST(ReceiveWindowTest, AutoTuning) {
  std::vector<TuneCase> cases = {
      {"consumed fast relative to the RTT: doubles up to the maximum", 10 * kMillisecond, 50 * kMillisecond, 4000},
      {"consumed slowly: stays", 200 * kMillisecond, 50 * kMillisecond, 1000},
      {"no RTT sample yet: stays", 10 * kMillisecond, 0, 1000},
  };
  for (const TuneCase& c : cases) {
    SCOPED_TRACE(c.name);
    congestion::testing::FakeClock clock;
    ReceiveWindow w(1000, 4000);
    for (int i = 0; i < 6; ++i) {
      uint64_t room = w.Limit() - w.Received();
      ASSERT_TRUE(w.OnReceived(room));
      w.OnConsumed(room, clock.Advance(c.between_updates), c.srtt);
      ASSERT_TRUE(w.UpdatePending());
      w.TakeUpdate();
    }
    EXPECT_EQ(w.Window(), c.want_window);
    EXPECT_EQ(w.Limit(), w.Consumed() + c.want_window);
  }
  ReceiveWindow conn(1000, 8000);
  conn.EnsureWindow(1500);
  EXPECT_EQ(conn.Window(), 1500u);
  conn.EnsureWindow(100000);
  EXPECT_EQ(conn.Window(), 8000u) << "never past the maximum";
}

TEST(SendCreditTest, BlockedOncePerLimit) {
  SendCredit c(100);
  EXPECT_FALSE(c.TakeBlocked());
  c.OnSent(100);
  EXPECT_EQ(c.Available(), 0u);
  EXPECT_EQ(c.TakeBlocked(), 100u);
  EXPECT_FALSE(c.TakeBlocked()) << "once per limit";
  c.OnBlockedLost(100);
  EXPECT_EQ(c.TakeBlocked(), 100u) << "lost while still blocked: again";
  EXPECT_FALSE(c.OnLimit(50)) << "a smaller limit arrives late and is ignored";
  EXPECT_TRUE(c.OnLimit(300));
  c.OnBlockedLost(100);
  EXPECT_FALSE(c.TakeBlocked()) << "no longer blocked";
  c.OnSent(200);
  EXPECT_EQ(c.TakeBlocked(), 300u);
}

}  // namespace
}  // namespace quarl::quic::flowcontrol
