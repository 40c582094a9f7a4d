// Loss detection and the probe timer of RFC 9002 (its appendix A, one
// detector per connection): the sent-packet table of each packet-number
// space, RTT samples into the connection's RTTStats, packet- and
// time-threshold loss, the probe time-out with its backoff, the client's
// anti-deadlock probe, the server's anti-amplification limit, discarded
// handshake spaces and persistent congestion. Every event reaches the
// congestion controller only through `congestion::Driver`.
//
// No clock and no I/O: every call takes the time, and the caller arms one
// timer at `Timer()` and calls `OnTimeout` when it fires.
//
//   LossDetector ld(&rtt, &driver, /*is_server=*/false);
//   ld.OnPacketSent(Space::kApplication, std::move(packet));
//   auto r = ld.OnAck(Space::kApplication, ack_frame, now);
//   if (!r) close(r.error());            // it acknowledged an unsent packet
//   for (auto& p : r->lost) requeue(p.frames);
//   for (auto& p : r->acked) release(p.frames);
//
// The application space's probe timer adds the peer's max_ack_delay only
// while a lone ack-eliciting packet is outstanding: a peer acknowledges two
// at once, so past the RTT with two or more out, a packet or its ACK is
// lost and the probe is due.
//
// PTO expiry reaches the controller as OnRetransmissionTimeout(false): the
// window stays, as RFC 9002 wants. Persistent congestion reaches it as
// OnRetransmissionTimeout(true), after the frame's losses, which is how the
// controllers collapse their window to the minimum.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <vector>

#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/rtt_stats.h"
#include "proxycore/transport/quic/recovery/sent_packet.h"
#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::recovery {

inline constexpr PacketNumber kPacketThreshold = 3;
inline constexpr Duration kGranularity = congestion::kMillisecond;

struct AckResult {
  // Newly acknowledged and newly lost packets, each in increasing number.
  std::vector<SentPacket> acked;
  std::vector<SentPacket> lost;
  bool rtt_sampled = false;
  bool persistent_congestion = false;
};

struct TimeoutResult {
  // Packets the time threshold declared lost.
  std::vector<SentPacket> lost;
  // A probe time-out: send `probes` ack-eliciting packets in `probe_space`
  // (bypassing the congestion window). `probe_candidates` are the oldest
  // unacknowledged packets of that space whose frames a probe may carry
  // again; they stay in the table.
  int probes = 0;
  Space probe_space = Space::kInitial;
  std::vector<SentFrame> probe_candidates;
};

class LossDetector {
 public:
  LossDetector(congestion::RTTStats* rtt, congestion::Driver* driver, bool is_server);

  // The peer's ack_delay_exponent (its transport parameter).
  void SetPeerAckDelayExponent(uint64_t e) { ack_delay_exponent_ = e > 20 ? 20 : e; }
  // The client learnt the handshake keys (its anti-deadlock probe then goes
  // in a Handshake packet).
  void OnHandshakeKeysAvailable();
  // HANDSHAKE_DONE arrived (client) or was sent (server): the application
  // space's probe timer counts from now on.
  void OnHandshakeConfirmed(Time now);
  // The server's anti-amplification limit: while it holds, no timer runs
  // (the server could not send a probe anyway).
  void SetAmplificationLimited(bool limited, Time now);

  // Packet numbers increase within a space; a packet's ack_eliciting flag
  // decides whether it counts in flight. Packets that are not ack-eliciting
  // reach the controller but not the table: their acknowledgement or loss
  // is never reported.
  void OnPacketSent(Space space, SentPacket packet);
  std::expected<AckResult, wire::TransportError> OnAck(Space space, const wire::AckFrame& ack, Time now);
  // Initial and Handshake keys are dropped: their packets leave the table and
  // bytes in flight without a congestion event.
  void DiscardSpace(Space space, Time now);
  // Every outstanding packet of `space` leaves the table and bytes in flight
  // without an acknowledgement or a loss, the space staying in use: after a
  // Retry (the Initial data goes again) or a refused 0-RTT (its data goes
  // again in 1-RTT packets). Their frames are for the caller to resend.
  std::vector<SentPacket> TakeAll(Space space, Time now);

  // When the loss or probe timer fires (0: not armed).
  Time Timer() const { return timer_; }
  TimeoutResult OnTimeout(Time now);

  // Probe packets still owed in `space` after a time-out; each ack-eliciting
  // packet sent in that space pays one off.
  int ProbesOwed(Space space) const { return spaces_[Index(space)].probes; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  int PtoCount() const { return pto_count_; }
  PacketNumber LargestAcked(Space space) const { return spaces_[Index(space)].largest_acked; }
  PacketNumber LargestSent(Space space) const { return spaces_[Index(space)].largest_sent; }
  size_t Outstanding(Space space) const;
  bool Discarded(Space space) const { return spaces_[Index(space)].discarded; }

  // What recovery did, for diagnostics. Spurious losses (a packet declared
  // lost and acknowledged later) are only counted after TrackSpurious(true):
  // that keeps the numbers of recent losses.
  struct Counters {
    uint64_t lost = 0;             // packets declared lost
    uint64_t lost_by_time = 0;     // of them, by the time threshold alone
    uint64_t loss_events = 0;      // acknowledgements or timers that declared losses
    uint64_t ptos = 0;             // probe time-outs
    uint64_t persistent = 0;       // persistent congestion declared
    uint64_t spurious = 0;         // lost packets acknowledged after all
  };
  const Counters& Stats() const { return counters_; }
  void TrackSpurious(bool on) { track_spurious_ = on; }

 private:
  struct Entry {
    SentPacket packet;
    bool gone = false;  // acknowledged or lost, waiting to leave the front
  };
  struct SpaceState {
    std::deque<Entry> sent;
    PacketNumber largest_sent = -1;
    PacketNumber largest_acked = -1;
    Time last_ack_eliciting_time = 0;
    Time loss_time = 0;
    int eliciting_in_flight = 0;
    int probes = 0;
    bool discarded = false;
  };
  static size_t Index(Space s) { return static_cast<size_t>(s); }

  Entry* Find(SpaceState& s, PacketNumber pn);
  void Trim(SpaceState& s);
  void Remove(SpaceState& s, Entry& e, std::vector<SentPacket>* into);
  std::vector<SentPacket> DetectLost(Space space, Time now);
  bool PersistentCongestion(const std::vector<SentPacket>& lost, const wire::AckFrame& ack) const;
  bool PeerCompletedAddressValidation() const;
  bool AnyElicitingInFlight() const;
  Duration LossDelay() const;
  // The earliest loss time and its space (0 when none).
  std::pair<Time, Space> LossTime() const;
  std::pair<Time, Space> PtoTime(Time now) const;
  void SetTimer(Time now);
  static std::vector<congestion::PacketRecord> Records(const std::vector<SentPacket>& packets);

  void CountSpurious(const wire::AckFrame& ack);

  congestion::RTTStats* rtt_;
  congestion::Driver* driver_;
  Counters counters_;
  bool track_spurious_ = false;
  std::deque<PacketNumber> recent_lost_;  // application space, only while tracking
  bool is_server_;
  uint64_t ack_delay_exponent_ = 3;
  std::array<SpaceState, kSpaces> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  bool handshake_keys_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_acked_ = false;
  bool amplification_limited_ = false;
  Time first_rtt_sample_ = 0;
  Time timer_ = 0;
};

}  // namespace quarl::quic::recovery
