#include "proxycore/transport/quic/cid/connection_ids.h"

#include <algorithm>

namespace quarl::quic::cid {

namespace {

std::unexpected<wire::TransportError> Violation(uint64_t frame_type, const char* why) {
  return std::unexpected(wire::TransportError{wire::ErrorCode::kProtocolViolation, frame_type, why});
}

bool SameBytes(wire::View a, wire::View b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

constexpr uint64_t kNewConnectionIdType = 0x18;
constexpr uint64_t kRetireConnectionIdType = 0x19;

}  // namespace

bool TokensEqual(const ResetToken& a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Through a volatile so the compiler cannot turn the loop into an early exit.
  volatile uint8_t result = diff;
  return result == 0;
}

LocalIds::LocalIds(wire::Bytes initial, Generator generator) : generator_(std::move(generator)) {
  active_.push_back({0, std::move(initial), std::nullopt});
}

void LocalIds::SetPeerLimit(uint64_t limit) {
  target_ = std::clamp<uint64_t>(limit, 2, kMaxActive);
  Issue();
}

void LocalIds::Issue() {
  auto usable = [&] {
    return static_cast<uint64_t>(std::count_if(active_.begin(), active_.end(), [&](const ConnectionId& c) {
      return c.sequence >= retire_prior_to_;
    }));
  };
  while (usable() < target_) {
    ConnectionId c = generator_(next_sequence_);
    c.sequence = next_sequence_++;
    unannounced_.push_back(c.sequence);
    active_.push_back(std::move(c));
  }
}

std::vector<ConnectionId> LocalIds::TakeNew() {
  std::vector<ConnectionId> out;
  for (uint64_t seq : unannounced_) {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const ConnectionId& c) { return c.sequence == seq; });
    if (it != active_.end()) out.push_back(*it);
    announced_end_ = std::max(announced_end_, seq + 1);
  }
  unannounced_.clear();
  return out;
}

void LocalIds::OnNewLost(uint64_t sequence) {
  bool active = std::any_of(active_.begin(), active_.end(), [&](const ConnectionId& c) { return c.sequence == sequence; });
  if (active && std::find(unannounced_.begin(), unannounced_.end(), sequence) == unannounced_.end()) {
    unannounced_.push_back(sequence);
  }
}

std::expected<std::optional<wire::Bytes>, wire::TransportError> LocalIds::OnRetire(uint64_t sequence,
                                                                                   wire::View packet_dcid) {
  if (sequence >= announced_end_) return Violation(kRetireConnectionIdType, "retirement of an ID never issued");
  auto it = std::find_if(active_.begin(), active_.end(), [&](const ConnectionId& c) { return c.sequence == sequence; });
  if (it == active_.end()) return std::optional<wire::Bytes>{};
  if (SameBytes(it->id, packet_dcid)) {
    return Violation(kRetireConnectionIdType, "retirement of the ID the packet was sent to");
  }
  wire::Bytes gone = std::move(it->id);
  active_.erase(it);
  std::erase(unannounced_, sequence);
  Issue();
  return std::optional<wire::Bytes>{std::move(gone)};
}

void LocalIds::RetirePriorTo(uint64_t sequence) {
  retire_prior_to_ = std::max(retire_prior_to_, std::min(sequence, next_sequence_));
  Issue();
}

bool LocalIds::Owns(wire::View id) const {
  return std::any_of(active_.begin(), active_.end(), [&](const ConnectionId& c) { return SameBytes(c.id, id); });
}

PeerIds::PeerIds(wire::Bytes initial, uint64_t our_limit) : our_limit_(std::max<uint64_t>(our_limit, 2)) {
  zero_length_ = initial.empty();
  active_.push_back({{0, std::move(initial), std::nullopt}, true});
}

void PeerIds::SetInitialResetToken(const ResetToken& token) {
  for (Entry& e : active_) {
    if (e.cid.sequence == 0) e.cid.token = token;
  }
}

std::expected<void, wire::TransportError> PeerIds::OnNewConnectionId(const wire::NewConnectionIdFrame& f) {
  if (zero_length_) return Violation(kNewConnectionIdType, "new connection ID from a peer using a zero-length one");
  if (f.retire_prior_to > f.sequence) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kFrameEncodingError, kNewConnectionIdType,
                                                "retire_prior_to above the sequence number"});
  }
  if (f.connection_id.empty() || f.connection_id.size() > 20) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kFrameEncodingError, kNewConnectionIdType,
                                                "connection ID length out of range"});
  }
  for (const Entry& e : active_) {
    bool same_id = SameBytes(e.cid.id, f.connection_id);
    if (e.cid.sequence == f.sequence) {
      if (!same_id || e.cid.token != f.stateless_reset_token) {
        return Violation(kNewConnectionIdType, "sequence number reused for another connection ID");
      }
      return {};  // a retransmission
    }
    if (same_id) return Violation(kNewConnectionIdType, "connection ID reused with another sequence number");
  }
  if (f.sequence < retire_prior_to_ || retired_.Contains(f.sequence)) {
    // Retired already, or to be retired at once (RFC 9000 section 19.15).
    if (!retired_.Contains(f.sequence)) {
      retired_.Add(f.sequence, f.sequence + 1);
      retire_due_.push_back(f.sequence);
    }
  } else {
    active_.push_back({{f.sequence, wire::Bytes(f.connection_id.begin(), f.connection_id.end()),
                        f.stateless_reset_token},
                       false});
  }
  if (f.retire_prior_to > retire_prior_to_) {
    retire_prior_to_ = f.retire_prior_to;
    for (size_t i = active_.size(); i-- > 0;) {
      if (active_[i].cid.sequence < retire_prior_to_) Retire(i);
    }
  }
  if (active_.empty()) return Violation(kNewConnectionIdType, "every connection ID retired");
  if (active_.size() > our_limit_) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kConnectionIdLimitError, kNewConnectionIdType,
                                                "more connection IDs than our limit"});
  }
  if (PendingRetires() > kMaxPendingRetires) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kConnectionIdLimitError, kNewConnectionIdType,
                                                "too many connection IDs to retire"});
  }
  return {};
}

void PeerIds::Retire(size_t index) {
  uint64_t seq = active_[index].cid.sequence;
  retired_.Add(seq, seq + 1);
  retire_due_.push_back(seq);
  bool was_current = index == current_;
  active_.erase(active_.begin() + static_cast<long>(index));
  if (index < current_) --current_;
  if (was_current && !active_.empty()) {
    // The lowest sequence number left: the peer retires in order too.
    current_ = static_cast<size_t>(std::min_element(active_.begin(), active_.end(), [](const Entry& a, const Entry& b) {
                                     return a.cid.sequence < b.cid.sequence;
                                   }) - active_.begin());
    active_[current_].used = true;
  }
}

const wire::Bytes& PeerIds::Current() const { return active_[current_].cid.id; }

uint64_t PeerIds::CurrentSequence() const { return active_[current_].cid.sequence; }

bool PeerIds::Rotate() {
  auto next = std::find_if(active_.begin(), active_.end(), [](const Entry& e) { return !e.used; });
  if (next == active_.end()) return false;
  uint64_t seq = next->cid.sequence;
  Retire(current_);
  for (size_t i = 0; i < active_.size(); ++i) {
    if (active_[i].cid.sequence == seq) current_ = i;
  }
  active_[current_].used = true;
  return true;
}

std::vector<uint64_t> PeerIds::TakeRetires() {
  std::vector<uint64_t> out = std::move(retire_due_);
  retire_due_.clear();
  retire_unacked_.insert(retire_unacked_.end(), out.begin(), out.end());
  return out;
}

void PeerIds::OnRetireAcked(uint64_t sequence) { std::erase(retire_unacked_, sequence); }

void PeerIds::OnRetireLost(uint64_t sequence) {
  auto it = std::find(retire_unacked_.begin(), retire_unacked_.end(), sequence);
  if (it == retire_unacked_.end()) return;
  retire_unacked_.erase(it);
  retire_due_.push_back(sequence);
}

bool PeerIds::IsStatelessReset(wire::View datagram) const {
  // The smallest a stateless reset can be (RFC 9000 section 10.3).
  if (datagram.size() < 21) return false;
  const uint8_t* tail = datagram.data() + datagram.size() - 16;
  bool match = false;
  for (const Entry& e : active_) {
    if (!e.used || !e.cid.token) continue;
    match |= TokensEqual(*e.cid.token, tail);
  }
  return match;
}

}  // namespace quarl::quic::cid
