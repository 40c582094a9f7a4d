#include "proxycore/transport/quic/recovery/ack_tracker.h"

#include <algorithm>

namespace quarl::quic::recovery {

bool AckTracker::IsDuplicate(PacketNumber number) const {
  if (number < 0) return true;
  auto pn = static_cast<uint64_t>(number);
  return pn < floor_ || received_.Contains(pn);
}

bool AckTracker::OnPacketReceived(PacketNumber number, bool ack_eliciting, Time now) {
  if (IsDuplicate(number)) return false;
  auto pn = static_cast<uint64_t>(number);
  PacketNumber largest_before = Largest();
  // Out of order: below the largest so far (it fills a gap), or above it
  // with a gap left behind.
  bool out_of_order = largest_before >= 0 && (number < largest_before || number > largest_before + 1);
  received_.Add(pn, pn + 1);
  while (received_.Size() > kMaxRanges) {
    floor_ = received_.Ranges().begin()->second;
    received_.PopFront();
  }
  if (number > largest_before) largest_time_ = now;
  new_since_ack_ = true;
  if (!ack_eliciting) return true;
  ++eliciting_since_ack_;
  if (space_ != Space::kApplication || eliciting_since_ack_ >= threshold_ || (out_of_order && !ignore_order_)) {
    immediate_ = true;
  }
  if (deadline_ == 0) deadline_ = now + max_ack_delay_;
  if (immediate_) deadline_ = std::min(deadline_, now);
  return true;
}

bool AckTracker::AckDue(Time now) const { return deadline_ != 0 && (immediate_ || now >= deadline_); }

Time AckTracker::AckDeadline() const { return deadline_; }

std::optional<wire::AckFrame> AckTracker::BuildAck(Time now, uint64_t ack_delay_exponent) const {
  if (received_.Empty()) return std::nullopt;
  wire::AckFrame f;
  f.largest = received_.Max();
  // The delay only means something in the application space (RFC 9000
  // section 13.2.5); elsewhere the peer ignores it, so it says 0.
  if (space_ == Space::kApplication && now > largest_time_) {
    uint64_t micros = static_cast<uint64_t>(now - largest_time_) / 1000;
    f.ack_delay = micros >> std::min<uint64_t>(ack_delay_exponent, 20);
  }
  const auto& r = received_.Ranges();
  f.ranges.reserve(r.size());
  for (auto it = r.rbegin(); it != r.rend(); ++it) f.ranges.emplace_back(it->first, it->second - 1);
  return f;
}

void AckTracker::OnAckSent() {
  eliciting_since_ack_ = 0;
  immediate_ = false;
  new_since_ack_ = false;
  deadline_ = 0;
}

void AckTracker::OnAckAcked(PacketNumber largest) {
  if (largest < 0) return;
  // The largest itself stays, so the next frame still names it; a late
  // packet below it is taken for a duplicate.
  auto pn = static_cast<uint64_t>(largest);
  floor_ = std::max(floor_, pn);
  received_.Remove(0, pn);
}

}  // namespace quarl::quic::recovery
