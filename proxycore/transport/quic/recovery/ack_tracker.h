// The receive side of acknowledgement (RFC 9000 section 13.2) for one
// packet-number space: which packet numbers arrived, when an ACK frame is
// due and what it says.
//
//   AckTracker acks(Space::kApplication, 25 * kMillisecond);
//   if (!acks.OnPacketReceived(pn, ack_eliciting, now)) drop();  // duplicate
//   if (acks.AckDue(now)) send(*acks.BuildAck(now, exponent));  // then OnAckSent()
//   timer = acks.AckDeadline();
//
// An ACK is due at once after `ack_eliciting_threshold` ack-eliciting
// packets (2 by default), for any ack-eliciting packet of the Initial and
// Handshake spaces, and for one that arrives out of order unless the
// sender asked to ignore order; otherwise `max_ack_delay` after the first
// unacknowledged ack-eliciting packet. Packets that are not ack-eliciting
// are acknowledged only alongside others.
#pragma once

#include <cstdint>
#include <optional>

#include "proxycore/transport/quic/recovery/interval_set.h"
#include "proxycore/transport/quic/recovery/sent_packet.h"
#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::recovery {

class AckTracker {
 public:
  // The ranges an ACK frame carries at most; older ones are forgotten (and
  // their packets then count as duplicates).
  static constexpr size_t kMaxRanges = 32;

  AckTracker(Space space, Duration max_ack_delay) : space_(space), max_ack_delay_(max_ack_delay) {}

  void SetAckElicitingThreshold(uint64_t n) { threshold_ = n == 0 ? 1 : n; }
  void SetIgnoreOrder(bool ignore) { ignore_order_ = ignore; }
  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }

  // False for a packet already received (or older than everything still
  // tracked): the caller drops it without processing its frames.
  bool OnPacketReceived(PacketNumber number, bool ack_eliciting, Time now);
  bool IsDuplicate(PacketNumber number) const;

  // Whether an ACK frame must go out now, and when one will be due (0: no
  // deadline, nothing ack-eliciting is waiting).
  bool AckDue(Time now) const;
  Time AckDeadline() const;
  // Something new to acknowledge (possibly only non-ack-eliciting packets,
  // worth a frame only alongside other data).
  bool HasNewAck() const { return new_since_ack_; }

  // The ACK frame for everything received; nullopt before any packet.
  // `ack_delay_exponent` is ours (the peer decodes the delay with it).
  std::optional<wire::AckFrame> BuildAck(Time now, uint64_t ack_delay_exponent) const;
  void OnAckSent();
  // An ACK we sent whose largest was `largest` got acknowledged: packets up
  // to it need not be acknowledged again.
  void OnAckAcked(PacketNumber largest);

  PacketNumber Largest() const { return received_.Empty() ? -1 : static_cast<PacketNumber>(received_.Max()); }

 private:
  Space space_;
  Duration max_ack_delay_;
  uint64_t threshold_ = 2;
  bool ignore_order_ = false;
  IntervalSet received_;
  // Everything below has been forgotten and counts as received.
  uint64_t floor_ = 0;
  Time largest_time_ = 0;
  uint64_t eliciting_since_ack_ = 0;
  bool immediate_ = false;
  bool new_since_ack_ = false;
  Time deadline_ = 0;
};

}  // namespace quarl::quic::recovery
