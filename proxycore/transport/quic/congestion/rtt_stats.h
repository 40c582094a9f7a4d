// A connection's round-trip-time estimate (RFC 9002 section 5), owned by the
// transport and read by its congestion controller.
#pragma once

#include <cstdint>

namespace quarl::quic::congestion {

class RTTStats {
 public:
  // The smoothed RTT of a path without samples (RFC 9002's kInitialRtt).
  static constexpr int64_t kDefaultInitialRTT = 333'000'000;

  // Latest, smoothed and minimum RTT, 0 until the first sample.
  int64_t LatestRTT() const { return latest_; }
  int64_t SmoothedRTT() const { return smoothed_; }
  int64_t MinRTT() const { return min_; }
  int64_t MeanDeviation() const { return mean_deviation_; }
  int64_t MaxAckDelay() const { return max_ack_delay_; }
  // The probe time-out: the smoothed RTT (or the initial one) plus four
  // deviations (at least 1 ms), plus the peer's maximum ack delay when asked.
  int64_t PTO(bool include_max_ack_delay) const;

  void SetMaxAckDelay(int64_t d) { max_ack_delay_ = d; }
  // The RTT assumed before a sample, e.g. one remembered for the server.
  void SetInitialRTT(int64_t rtt);
  // One sample: `send_delta` from sending the largest newly acknowledged
  // packet to the acknowledgement, `ack_delay` as the peer reports it. A
  // sample that is not positive is ignored.
  void UpdateRTT(int64_t send_delta, int64_t ack_delay);
  // Forgets every sample (a path change); the peer's maximum ack delay stays.
  void Reset();

 private:
  bool has_measurement_ = false;
  int64_t latest_ = 0;
  int64_t smoothed_ = 0;
  int64_t min_ = 0;
  int64_t mean_deviation_ = 0;
  int64_t max_ack_delay_ = 0;
  int64_t initial_ = kDefaultInitialRTT;
};

}  // namespace quarl::quic::congestion
