#include "proxycore/transport/quic/recovery/loss_detector.h"

#include <algorithm>
#include <limits>

namespace quarl::quic::recovery {

namespace {

constexpr int kMaxBackoffShift = 30;

Duration Backoff(Duration d, int count) {
  int shift = std::min(count, kMaxBackoffShift);
  if (d > (std::numeric_limits<Duration>::max() / 4) >> shift) return std::numeric_limits<Duration>::max() / 4;
  return d << shift;
}

// A deadline that saturates instead of wrapping: backed-off probe times of a
// connection left running very long must stay in the future.
Time After(Time t, Duration d) {
  return t > std::numeric_limits<Time>::max() - d ? std::numeric_limits<Time>::max() : t + d;
}

// Whether the frame acknowledges any packet strictly between `lo` and `hi`.
bool AcksBetween(const wire::AckFrame& ack, PacketNumber lo, PacketNumber hi) {
  for (const auto& [smallest, largest] : ack.ranges) {
    auto s = static_cast<PacketNumber>(smallest), l = static_cast<PacketNumber>(largest);
    if (s < hi && l > lo) return true;
  }
  return false;
}

}  // namespace

LossDetector::LossDetector(congestion::RTTStats* rtt, congestion::Driver* driver, bool is_server)
    : rtt_(rtt), driver_(driver), is_server_(is_server) {}

void LossDetector::OnHandshakeKeysAvailable() { handshake_keys_ = true; }

void LossDetector::OnHandshakeConfirmed(Time now) {
  handshake_confirmed_ = true;
  SetTimer(now);
}

void LossDetector::SetAmplificationLimited(bool limited, Time now) {
  amplification_limited_ = limited;
  SetTimer(now);
}

size_t LossDetector::Outstanding(Space space) const {
  const SpaceState& s = spaces_[Index(space)];
  return static_cast<size_t>(std::count_if(s.sent.begin(), s.sent.end(), [](const Entry& e) { return !e.gone; }));
}

void LossDetector::OnPacketSent(Space space, SentPacket packet) {
  SpaceState& s = spaces_[Index(space)];
  // A space without keys sends nothing; a number that does not increase is
  // a caller bug that would unsort the table.
  if (s.discarded || packet.number <= s.largest_sent) return;
  s.largest_sent = packet.number;
  if (packet.ack_eliciting) {
    bytes_in_flight_ += packet.bytes;
    ++s.eliciting_in_flight;
    s.last_ack_eliciting_time = packet.time_sent;
    if (s.probes > 0) --s.probes;
  }
  driver_->OnPacketSent(packet.time_sent, bytes_in_flight_, packet.number, packet.bytes, packet.ack_eliciting);
  // A packet that elicits no acknowledgement (ACK only) is never declared
  // lost and a pure receiver sends nothing else: keeping it would grow the
  // table for the length of a download.
  if (!packet.ack_eliciting) return;
  Time sent = packet.time_sent;
  s.sent.push_back({std::move(packet), false});
  SetTimer(sent);
}

LossDetector::Entry* LossDetector::Find(SpaceState& s, PacketNumber pn) {
  auto it = std::lower_bound(s.sent.begin(), s.sent.end(), pn,
                             [](const Entry& e, PacketNumber n) { return e.packet.number < n; });
  if (it == s.sent.end() || it->packet.number != pn) return nullptr;
  return &*it;
}

void LossDetector::Trim(SpaceState& s) {
  while (!s.sent.empty() && s.sent.front().gone) s.sent.pop_front();
}

void LossDetector::Remove(SpaceState& s, Entry& e, std::vector<SentPacket>* into) {
  e.gone = true;
  if (e.packet.ack_eliciting) {
    bytes_in_flight_ -= e.packet.bytes;
    --s.eliciting_in_flight;
  }
  into->push_back(std::move(e.packet));
}

std::vector<congestion::PacketRecord> LossDetector::Records(const std::vector<SentPacket>& packets) {
  std::vector<congestion::PacketRecord> out;
  out.reserve(packets.size());
  for (const SentPacket& p : packets) out.push_back({p.number, p.bytes, p.ack_eliciting, p.mtu_probe});
  return out;
}

std::expected<AckResult, wire::TransportError> LossDetector::OnAck(Space space, const wire::AckFrame& ack,
                                                                   Time now) {
  SpaceState& s = spaces_[Index(space)];
  AckResult r;
  if (s.discarded) return r;
  auto largest = static_cast<PacketNumber>(std::min<uint64_t>(ack.largest, wire::kMaxVarint));
  if (largest > s.largest_sent) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kProtocolViolation, 0x02,
                                                "acknowledgement of a packet never sent"});
  }
  for (const auto& [smallest, top] : ack.ranges) {
    if (top > ack.largest || smallest > top) {
      return std::unexpected(
          wire::TransportError{wire::ErrorCode::kFrameEncodingError, 0x02, "malformed acknowledgement range"});
    }
  }
  if (track_spurious_ && space == Space::kApplication && !recent_lost_.empty()) CountSpurious(ack);
  ByteCount prior_in_flight = bytes_in_flight_;
  s.largest_acked = std::max(s.largest_acked, largest);
  // Ranges come from the largest down; the acknowledged list goes up.
  for (auto it = ack.ranges.rbegin(); it != ack.ranges.rend(); ++it) {
    auto lo = static_cast<PacketNumber>(it->first), hi = static_cast<PacketNumber>(it->second);
    auto e = std::lower_bound(s.sent.begin(), s.sent.end(), lo,
                              [](const Entry& x, PacketNumber n) { return x.packet.number < n; });
    for (; e != s.sent.end() && e->packet.number <= hi; ++e) {
      if (!e->gone) Remove(s, *e, &r.acked);
    }
  }
  if (r.acked.empty()) return r;
  if (space == Space::kHandshake) handshake_acked_ = true;

  const SentPacket& last = r.acked.back();
  bool any_eliciting = std::any_of(r.acked.begin(), r.acked.end(), [](const SentPacket& p) { return p.ack_eliciting; });
  if (last.number == largest && any_eliciting && now > last.time_sent) {
    // The peer's delay means nothing in the Initial space; elsewhere the
    // statistics clamp it to the peer's maximum.
    Duration delay = 0;
    if (space != Space::kInitial) {
      constexpr uint64_t kCap = static_cast<uint64_t>(std::numeric_limits<Duration>::max() / 1000);
      uint64_t micros = ack.ack_delay > (kCap >> ack_delay_exponent_) ? kCap : ack.ack_delay << ack_delay_exponent_;
      delay = static_cast<Duration>(micros) * 1000;
    }
    rtt_->UpdateRTT(now - last.time_sent, delay);
    r.rtt_sampled = true;
    if (first_rtt_sample_ == 0) first_rtt_sample_ = now;
  }

  r.lost = DetectLost(space, now);
  r.persistent_congestion = PersistentCongestion(r.lost, ack);
  driver_->OnAckFrame({.largest_newly_acked = last.number == largest,
                       .prior_in_flight = prior_in_flight,
                       .event_time = now,
                       .acked = Records(r.acked),
                       .lost = Records(r.lost)});
  if (r.persistent_congestion) {
    ++counters_.persistent;
    driver_->OnRetransmissionTimeout(true);
  }
  // A client keeps its backoff on Initial acknowledgements: the server may
  // still be blocked by its amplification limit.
  if (PeerCompletedAddressValidation()) pto_count_ = 0;
  Trim(s);
  SetTimer(now);
  return r;
}

Duration LossDetector::LossDelay() const {
  Duration rtt = std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT());
  if (rtt == 0) rtt = congestion::RTTStats::kDefaultInitialRTT;
  return std::max(rtt + rtt / 8, kGranularity);
}

std::vector<SentPacket> LossDetector::DetectLost(Space space, Time now) {
  SpaceState& s = spaces_[Index(space)];
  std::vector<SentPacket> lost;
  s.loss_time = 0;
  if (s.largest_acked < 0) return lost;
  Duration delay = LossDelay();
  Time lost_send_time = now - delay;
  for (Entry& e : s.sent) {
    if (e.packet.number > s.largest_acked) break;
    if (e.gone) continue;
    bool by_number = s.largest_acked >= e.packet.number + kPacketThreshold;
    if (by_number || e.packet.time_sent <= lost_send_time) {
      if (!by_number) ++counters_.lost_by_time;
      if (track_spurious_ && space == Space::kApplication) {
        recent_lost_.push_back(e.packet.number);
        if (recent_lost_.size() > 1024) recent_lost_.pop_front();
      }
      Remove(s, e, &lost);
    } else {
      Time t = e.packet.time_sent + delay;
      if (s.loss_time == 0 || t < s.loss_time) s.loss_time = t;
    }
  }
  Trim(s);
  if (!lost.empty()) {
    counters_.lost += lost.size();
    ++counters_.loss_events;
  }
  return lost;
}

void LossDetector::CountSpurious(const wire::AckFrame& ack) {
  // Diagnostics only (while tracking): a plain scan of the recent losses
  // against the frame's ranges. A packet counts once: what this frame
  // names is forgotten.
  auto named = [&](PacketNumber pn) {
    for (const auto& [smallest, largest] : ack.ranges) {
      if (static_cast<PacketNumber>(smallest) <= pn && pn <= static_cast<PacketNumber>(largest)) return true;
    }
    return false;
  };
  counters_.spurious += std::erase_if(recent_lost_, named);
}

bool LossDetector::PersistentCongestion(const std::vector<SentPacket>& lost, const wire::AckFrame& ack) const {
  if (first_rtt_sample_ == 0) return false;
  // Three probe time-outs, saturated: a peer's acknowledgement delays can
  // make the PTO absurdly long, and the period must not wrap negative.
  const Duration pto = rtt_->PTO(true);
  const Duration period =
      pto > std::numeric_limits<Duration>::max() / 3 ? std::numeric_limits<Duration>::max() : pto * 3;
  const SentPacket* start = nullptr;
  const SentPacket* prev = nullptr;
  for (const SentPacket& p : lost) {
    // Only packets sent after the first RTT sample, and only ack-eliciting
    // ones, open or extend the period.
    if (!p.ack_eliciting || p.time_sent <= first_rtt_sample_) continue;
    if (prev == nullptr || AcksBetween(ack, prev->number, p.number)) start = &p;
    prev = &p;
    if (p.time_sent - start->time_sent >= period) return true;
  }
  return false;
}

bool LossDetector::PeerCompletedAddressValidation() const {
  return is_server_ || handshake_confirmed_ || handshake_acked_;
}

bool LossDetector::AnyElicitingInFlight() const {
  return std::any_of(spaces_.begin(), spaces_.end(), [](const SpaceState& s) { return s.eliciting_in_flight > 0; });
}

std::pair<Time, Space> LossDetector::LossTime() const {
  std::pair<Time, Space> best{0, Space::kInitial};
  for (int i = 0; i < kSpaces; ++i) {
    Time t = spaces_[i].loss_time;
    if (t != 0 && (best.first == 0 || t < best.first)) best = {t, static_cast<Space>(i)};
  }
  return best;
}

std::pair<Time, Space> LossDetector::PtoTime(Time now) const {
  Duration duration = Backoff(rtt_->PTO(false), pto_count_);
  if (!AnyElicitingInFlight()) {
    // The client's anti-deadlock probe: the server may be waiting for more
    // bytes before it may send.
    return {After(now, duration), handshake_keys_ ? Space::kHandshake : Space::kInitial};
  }
  std::pair<Time, Space> best{0, Space::kInitial};
  for (int i = 0; i < kSpaces; ++i) {
    const SpaceState& s = spaces_[i];
    if (s.eliciting_in_flight == 0) continue;
    Duration d = duration;
    if (static_cast<Space>(i) == Space::kApplication) {
      if (!handshake_confirmed_) break;
      // The peer may hold its ACK back by max_ack_delay only for a lone
      // packet: after two ack-eliciting packets it acknowledges at once
      // (RFC 9000 section 13.2.2). With two or more outstanding, silence
      // past the RTT means a lost packet or a lost ACK, and waiting the
      // delay as well only stalls the connection (on a fast path a lost
      // ACK for the whole flight cost 6 ms, 25 RTTs, every time).
      if (s.eliciting_in_flight < 2) d += Backoff(rtt_->MaxAckDelay(), pto_count_);
    }
    Time t = After(s.last_ack_eliciting_time, d);
    if (best.first == 0 || t < best.first) best = {t, static_cast<Space>(i)};
  }
  // Only 0-RTT or early 1-RTT packets in flight, which wait for the
  // handshake: a client not yet validated still needs its anti-deadlock
  // timer (RFC 9002 section 6.2.2.1), which the appendix's pseudocode
  // would leave unarmed.
  if (best.first == 0 && !PeerCompletedAddressValidation()) {
    return {After(now, duration), handshake_keys_ ? Space::kHandshake : Space::kInitial};
  }
  return best;
}

void LossDetector::SetTimer(Time now) {
  if (Time t = LossTime().first; t != 0) {
    timer_ = t;
    return;
  }
  if ((is_server_ && amplification_limited_) || (!AnyElicitingInFlight() && PeerCompletedAddressValidation())) {
    timer_ = 0;
    return;
  }
  timer_ = PtoTime(now).first;
}

TimeoutResult LossDetector::OnTimeout(Time now) {
  TimeoutResult r;
  if (timer_ == 0 || now < timer_) return r;
  if (auto [t, space] = LossTime(); t != 0) {
    ByteCount prior = bytes_in_flight_;
    r.lost = DetectLost(space, now);
    driver_->OnLossTimer(prior, now, Records(r.lost));
    SetTimer(now);
    return r;
  }
  if (is_server_ && amplification_limited_) {
    SetTimer(now);
    return r;
  }
  if (!AnyElicitingInFlight()) {
    r.probe_space = handshake_keys_ ? Space::kHandshake : Space::kInitial;
    r.probes = 1;
  } else {
    r.probe_space = PtoTime(now).second;
    r.probes = 2;
    const SpaceState& s = spaces_[Index(r.probe_space)];
    int taken = 0;
    for (const Entry& e : s.sent) {
      if (e.gone || !e.packet.ack_eliciting) continue;
      r.probe_candidates.insert(r.probe_candidates.end(), e.packet.frames.begin(), e.packet.frames.end());
      if (++taken == r.probes) break;
    }
  }
  spaces_[Index(r.probe_space)].probes = r.probes;
  ++pto_count_;
  ++counters_.ptos;
  driver_->OnRetransmissionTimeout(false);
  SetTimer(now);
  return r;
}

std::vector<SentPacket> LossDetector::TakeAll(Space space, Time now) {
  SpaceState& s = spaces_[Index(space)];
  std::vector<SentPacket> out;
  for (Entry& e : s.sent) {
    if (e.gone) continue;
    if (e.packet.ack_eliciting) bytes_in_flight_ -= e.packet.bytes;
    out.push_back(std::move(e.packet));
  }
  s.sent.clear();
  s.eliciting_in_flight = 0;
  s.loss_time = 0;
  s.probes = 0;
  SetTimer(now);
  return out;
}

void LossDetector::DiscardSpace(Space space, Time now) {
  TakeAll(space, now);
  SpaceState& s = spaces_[Index(space)];
  s = SpaceState{};
  s.discarded = true;
  pto_count_ = 0;
  SetTimer(now);
}

}  // namespace quarl::quic::recovery
