// Datagram packetization-layer path MTU discovery (RFC 8899) for a QUIC
// path: from the base of 1200 bytes (what QUIC requires of every path) the
// search probes up to a ceiling (the interface's MTU less the IP and UDP
// headers, capped by the peer's max_udp_payload_size), first the ceiling
// itself, then halving the interval between the largest size acknowledged
// and the smallest that failed. A size fails after kMaxProbes lost probes.
// Once complete, the search starts again after the raise interval.
//
// Probe packets go out marked as MTU probes (recovery's SentPacket and the
// congestion driver's PacketRecord), so their loss is no congestion signal;
// the connection passes their fate here. A growth goes on to
// congestion::Driver::SetMaxDatagramSize; after a black hole the
// connection sends smaller packets again, while controllers keep their
// larger unit (they may never see it shrink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::pmtud {

using congestion::Duration;
using congestion::Time;

inline constexpr size_t kBasePlpmtu = 1200;
inline constexpr int kMaxProbes = 3;
// The search stops when the interval left is this small.
inline constexpr size_t kSearchGranularity = 16;
inline constexpr Duration kRaiseInterval = 600 * congestion::kSecond;

enum class State { kBase, kSearching, kSearchComplete };

class PathMtu {
 public:
  explicit PathMtu(size_t ceiling, Duration raise_interval = kRaiseInterval);

  // A lower ceiling (the peer's max_udp_payload_size) ends a probe above it.
  void SetCeiling(size_t ceiling);
  // The search begins (once the handshake is confirmed).
  void Start(Time now);

  State Phase() const { return state_; }
  // The largest datagram known to pass (the PLPMTU).
  size_t Current() const { return current_; }

  // The probe to send now, if any: one at a time.
  std::optional<size_t> ProbeToSend(Time now);
  void OnProbeSent(size_t size);
  // The new PLPMTU when the acknowledged probe raised it.
  std::optional<size_t> OnProbeAcked(size_t size, Time now);
  void OnProbeLost(size_t size, Time now);
  // Full-sized packets keep being lost: back to the base and search again
  // below the size that stopped working.
  void OnBlackHole(Time now);

 private:
  size_t NextCandidate() const;
  void Complete(Time now);

  size_t ceiling_;
  Duration raise_interval_;
  State state_ = State::kBase;
  size_t current_ = kBasePlpmtu;
  size_t failed_;  // the smallest size that failed, or ceiling + 1
  size_t candidate_ = 0;
  int lost_ = 0;
  bool in_flight_ = false;
  Time raise_at_ = 0;
};

}  // namespace quarl::quic::pmtud
