// Test helpers for congestion controllers: a fake monotonic clock and RTT
// statistics set to given values.
#pragma once

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/rtt_stats.h"

namespace quarl::quic::congestion::testing {

// Starts away from 0, which controllers read as "unset".
class FakeClock {
 public:
  Time Now() const { return now_; }
  Time Advance(Duration d) { return now_ += d; }

 private:
  Time now_ = 1000 * kSecond;
};

// RTT statistics whose latest, smoothed and minimum RTT are all `rtt`.
inline RTTStats StatsWithRTT(Duration rtt) {
  RTTStats s;
  s.UpdateRTT(rtt, 0);
  return s;
}

}  // namespace quarl::quic::congestion::testing
