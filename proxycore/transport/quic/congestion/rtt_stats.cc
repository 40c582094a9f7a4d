#include "proxycore/transport/quic/congestion/rtt_stats.h"

#include <algorithm>

namespace quarl::quic::congestion {

int64_t RTTStats::PTO(bool include_max_ack_delay) const {
  int64_t srtt = has_measurement_ ? smoothed_ : initial_;
  int64_t var = has_measurement_ ? mean_deviation_ : initial_ / 2;
  int64_t pto = srtt + std::max<int64_t>(4 * var, 1'000'000);
  if (include_max_ack_delay) pto += max_ack_delay_;
  return pto;
}

void RTTStats::SetInitialRTT(int64_t rtt) {
  if (rtt <= 0 || has_measurement_) return;
  initial_ = rtt;
}

void RTTStats::UpdateRTT(int64_t send_delta, int64_t ack_delay) {
  if (send_delta <= 0) return;
  latest_ = send_delta;
  if (!has_measurement_) {
    has_measurement_ = true;
    min_ = send_delta;
    smoothed_ = send_delta;
    mean_deviation_ = send_delta / 2;
    return;
  }
  min_ = std::min(min_, send_delta);
  // The peer's delay is taken off only while the sample stays above the
  // minimum, so a wrong delay cannot push the estimate below what was seen.
  int64_t adjusted = send_delta;
  ack_delay = std::min(ack_delay, max_ack_delay_ > 0 ? max_ack_delay_ : ack_delay);
  if (ack_delay > 0 && send_delta - ack_delay >= min_) adjusted = send_delta - ack_delay;
  int64_t diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  mean_deviation_ = (3 * mean_deviation_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

void RTTStats::Reset() {
  int64_t max_ack_delay = max_ack_delay_;
  *this = RTTStats();
  max_ack_delay_ = max_ack_delay;
}

}  // namespace quarl::quic::congestion
