#include "proxycore/transport/hysteria/congestion/brutal.h"

#include <algorithm>

namespace quarl::hysteria {

BrutalSender::BrutalSender(uint64_t bytes_per_second)
    : bps_(bytes_per_second),
      pacer_([this] { return PacingRate(); }, kInitialMaxDatagramSize, 10 * kInitialMaxDatagramSize) {}

uint64_t BrutalSender::PacingRate() const {
  return static_cast<uint64_t>(static_cast<double>(bps_) / ack_rate_);
}

qc::ByteCount BrutalSender::GetCongestionWindow() {
  qc::Duration rtt = 0;
  if (rtt_ != nullptr) rtt = std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT());
  if (rtt <= 0) return kNoRTTWindow;
  const double seconds =
      static_cast<double>(rtt / qc::kSecond) + static_cast<double>(rtt % qc::kSecond) / 1e9;
  // Never below the window before any sample: on a short path the product
  // is a packet or two, and each loss then stalls the sender until it is
  // declared lost, far below the target rate.
  return std::max(kNoRTTWindow,
                  static_cast<qc::ByteCount>(seconds * static_cast<double>(bps_) * 1.5 / ack_rate_));
}

void BrutalSender::SetMaxDatagramSize(qc::ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BrutalSender::OnCongestionEventEx(qc::ByteCount, qc::Time event_time,
                                       const std::vector<qc::AckedPacketInfo>& acked,
                                       const std::vector<qc::LostPacketInfo>& lost) {
  UpdateAckRate(event_time, acked.size(), lost.size());
}

void BrutalSender::UpdateAckRate(qc::Time t, uint64_t acked, uint64_t lost) {
  const int64_t second = t / qc::kSecond;
  Slot& s = slots_[static_cast<size_t>(second % kSlots)];
  if (s.second == second) {
    s.acked += acked;
    s.lost += lost;
  } else {
    s = {second, acked, lost};
  }
  uint64_t a = 0, l = 0;
  for (const Slot& x : slots_) {
    if (x.second >= second - kSlots) {
      a += x.acked;
      l += x.lost;
    }
  }
  if (a + l < kMinSamples) {
    ack_rate_ = 1.0;
    return;
  }
  ack_rate_ = std::max(kMinAckRate, static_cast<double>(a) / static_cast<double>(a + l));
}

}  // namespace quarl::hysteria
