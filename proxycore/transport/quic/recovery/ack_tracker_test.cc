#include "proxycore/transport/quic/recovery/ack_tracker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::recovery {
namespace {

using congestion::kMillisecond;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

struct Arrival {
  PacketNumber pn;
  bool eliciting;
};

struct DueCase {
  const char* name;
  Space space;
  bool ignore_order;
  std::vector<Arrival> arrivals;
  bool due_at_once;
  Ranges ranges;  // of the ACK then built
};

TEST(AckTrackerTest, WhenAnAckIsDue) {
  std::vector<DueCase> cases = {
      {"one ack-eliciting packet waits for the delay", Space::kApplication, false, {{0, true}}, false, {{0, 0}}},
      {"the second ack-eliciting packet", Space::kApplication, false, {{0, true}, {1, true}}, true, {{0, 1}}},
      {"non-eliciting packets never make it due", Space::kApplication, false,
       {{0, false}, {1, false}, {2, false}}, false, {{0, 2}}},
      {"a gap left behind", Space::kApplication, false, {{0, false}, {2, true}}, true, {{2, 2}, {0, 0}}},
      {"a gap filled", Space::kApplication, false, {{2, false}, {0, true}}, true, {{2, 2}, {0, 0}}},
      {"reordering ignored on request", Space::kApplication, true, {{0, false}, {2, true}}, false,
       {{2, 2}, {0, 0}}},
      {"Initial packets at once", Space::kInitial, false, {{0, true}}, true, {{0, 0}}},
      {"Handshake packets at once", Space::kHandshake, false, {{5, true}}, true, {{5, 5}}},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    congestion::testing::FakeClock clock;
    AckTracker t(c.space, 25 * kMillisecond);
    t.SetIgnoreOrder(c.ignore_order);
    for (const Arrival& a : c.arrivals) ASSERT_TRUE(t.OnPacketReceived(a.pn, a.eliciting, clock.Now()));
    EXPECT_EQ(t.AckDue(clock.Now()), c.due_at_once);
    bool any_eliciting = false;
    for (const Arrival& a : c.arrivals) any_eliciting |= a.eliciting;
    if (!c.due_at_once && any_eliciting) {
      EXPECT_EQ(t.AckDeadline(), clock.Now() + 25 * kMillisecond);
      EXPECT_TRUE(t.AckDue(clock.Advance(25 * kMillisecond)));
    }
    if (!any_eliciting) {
      EXPECT_EQ(t.AckDeadline(), 0);
    }
    EXPECT_TRUE(t.HasNewAck());
    auto ack = t.BuildAck(clock.Now(), 3);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ranges, c.ranges);
    EXPECT_EQ(ack->largest, c.ranges.front().second);
    t.OnAckSent();
    EXPECT_FALSE(t.AckDue(clock.Now()));
    EXPECT_FALSE(t.HasNewAck());
  }
}

TEST(AckTrackerTest, ThresholdAndDelayEncoding) {
  congestion::testing::FakeClock clock;
  AckTracker t(Space::kApplication, 25 * kMillisecond);
  EXPECT_FALSE(t.BuildAck(clock.Now(), 3)) << "nothing to acknowledge yet";
  t.SetAckElicitingThreshold(3);
  t.OnPacketReceived(0, true, clock.Now());
  t.OnPacketReceived(1, true, clock.Now());
  EXPECT_FALSE(t.AckDue(clock.Now()));
  t.OnPacketReceived(2, true, clock.Now());
  EXPECT_TRUE(t.AckDue(clock.Now()));
  // 10 ms since the largest arrived, in units of 2^3 microseconds.
  clock.Advance(10 * kMillisecond);
  EXPECT_EQ(t.BuildAck(clock.Now(), 3)->ack_delay, 10'000u / 8);
  // Only the application space reports a delay.
  AckTracker init(Space::kInitial, 0);
  init.OnPacketReceived(0, true, clock.Now());
  EXPECT_EQ(init.BuildAck(clock.Advance(kMillisecond), 3)->ack_delay, 0u);
}

TEST(AckTrackerTest, DuplicatesAndForgottenRanges) {
  AckTracker t(Space::kApplication, 0);
  EXPECT_TRUE(t.OnPacketReceived(4, true, 1));
  EXPECT_FALSE(t.OnPacketReceived(4, true, 2)) << "duplicate";
  EXPECT_FALSE(t.OnPacketReceived(-1, true, 2));
  // Every other packet: one range each, the oldest forgotten beyond the cap.
  for (PacketNumber pn = 10; pn < 10 + 2 * 40; pn += 2) t.OnPacketReceived(pn, false, 3);
  auto ack = t.BuildAck(3, 3);
  EXPECT_EQ(ack->ranges.size(), AckTracker::kMaxRanges);
  EXPECT_EQ(ack->ranges.back().first, static_cast<uint64_t>(10 + 2 * (40 - 32)));
  EXPECT_TRUE(t.IsDuplicate(11)) << "a gap below the forgotten ranges cannot be told from a duplicate";
  EXPECT_FALSE(t.IsDuplicate(10 + 2 * 39 - 1));
  // Once our ACK up to 80 is acknowledged, it is not repeated.
  t.OnAckAcked(80);
  ack = t.BuildAck(3, 3);
  EXPECT_EQ(ack->largest, 88u);
  EXPECT_EQ(ack->ranges.back(), (std::pair<uint64_t, uint64_t>{80, 80}));
  EXPECT_TRUE(t.IsDuplicate(79));
  EXPECT_FALSE(t.IsDuplicate(81));
}

}  // namespace
}  // namespace quarl::quic::recovery
