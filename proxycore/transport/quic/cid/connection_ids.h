// Connection IDs (RFC 9000 section 5.1) and stateless reset tokens (section
// 10.3), both sides:
//
//   LocalIds: the IDs we issue. The peer's active_connection_id_limit says
//   how many it takes; each new one goes out in NEW_CONNECTION_ID, a
//   RETIRE_CONNECTION_ID from the peer frees one (and its replacement is
//   issued), RetirePriorTo asks the peer to drop the old ones.
//
//   PeerIds: the IDs the peer issued to us, with their sequence numbers,
//   retire_prior_to, our own limit (CONNECTION_ID_LIMIT_ERROR past it), the
//   RETIRE_CONNECTION_ID frames that are due, and the check of a datagram's
//   last 16 bytes against the reset tokens of the IDs in use, in constant
//   time.
//
// No randomness of its own: the caller's generator makes each new ID and
// its token (from a CSPRNG, the token from a key so it survives state loss).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "proxycore/transport/quic/recovery/interval_set.h"
#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::cid {

using ResetToken = std::array<uint8_t, 16>;

struct ConnectionId {
  uint64_t sequence = 0;
  wire::Bytes id;
  std::optional<ResetToken> token;
  bool operator==(const ConnectionId&) const = default;
};

// Whether two tokens are equal, in time independent of where they differ.
bool TokensEqual(const ResetToken& a, const uint8_t* b);

class LocalIds {
 public:
  using Generator = std::function<ConnectionId(uint64_t sequence)>;
  // The most IDs we keep issued, whatever the peer would take.
  static constexpr uint64_t kMaxActive = 8;

  // `initial` is sequence 0, the ID of our first packets (its token, for a
  // server, goes in the transport parameters).
  LocalIds(wire::Bytes initial, Generator generator);

  // The peer's active_connection_id_limit: IDs are issued up to it.
  void SetPeerLimit(uint64_t limit);
  // Issued IDs not announced yet, for NEW_CONNECTION_ID frames carrying
  // RetirePriorToValue().
  std::vector<ConnectionId> TakeNew();
  void OnNewLost(uint64_t sequence);
  // The peer's RETIRE_CONNECTION_ID, arrived in a packet sent to
  // `packet_dcid`. The retired ID (for the endpoint to stop routing), or
  // nothing when it was retired before; PROTOCOL_VIOLATION for a sequence
  // number never issued or the very ID the packet came to.
  std::expected<std::optional<wire::Bytes>, wire::TransportError> OnRetire(uint64_t sequence, wire::View packet_dcid);
  // Asks the peer to retire every ID below `sequence` (fresh ones are issued).
  void RetirePriorTo(uint64_t sequence);
  uint64_t RetirePriorToValue() const { return retire_prior_to_; }

  bool Owns(wire::View id) const;
  const std::vector<ConnectionId>& Active() const { return active_; }

 private:
  void Issue();

  Generator generator_;
  std::vector<ConnectionId> active_;
  std::vector<uint64_t> unannounced_;
  uint64_t next_sequence_ = 1;
  uint64_t announced_end_ = 1;  // above every sequence number the peer was told of
  uint64_t target_ = 2;
  uint64_t retire_prior_to_ = 0;
};

class PeerIds {
 public:
  // RETIRE_CONNECTION_ID frames due or unacknowledged that a peer may make
  // us hold before it is refused (it would otherwise grow our state at will).
  static constexpr size_t kMaxPendingRetires = 32;

  // `initial`: the ID the peer chose for itself (sequence 0); `our_limit`:
  // the active_connection_id_limit we sent.
  PeerIds(wire::Bytes initial, uint64_t our_limit);
  // The server's stateless_reset_token transport parameter, for sequence 0.
  void SetInitialResetToken(const ResetToken& token);

  std::expected<void, wire::TransportError> OnNewConnectionId(const wire::NewConnectionIdFrame& f);

  // The ID our packets go to.
  const wire::Bytes& Current() const;
  uint64_t CurrentSequence() const;
  // Moves to an unused ID (a new path), retiring the one in use. False when
  // the peer gave no other.
  bool Rotate();
  // Sequence numbers to send RETIRE_CONNECTION_ID for.
  std::vector<uint64_t> TakeRetires();
  void OnRetireAcked(uint64_t sequence);
  void OnRetireLost(uint64_t sequence);

  // A datagram that ends in the reset token of an ID in use.
  bool IsStatelessReset(wire::View datagram) const;

  size_t ActiveCount() const { return active_.size(); }

 private:
  struct Entry {
    ConnectionId cid;
    bool used = false;
  };
  void Retire(size_t index);
  size_t PendingRetires() const { return retire_due_.size() + retire_unacked_.size(); }

  std::vector<Entry> active_;
  size_t current_ = 0;
  bool zero_length_ = false;
  uint64_t our_limit_;
  uint64_t retire_prior_to_ = 0;
  IntervalSet retired_;
  std::vector<uint64_t> retire_due_;
  std::vector<uint64_t> retire_unacked_;
};

}  // namespace quarl::quic::cid
