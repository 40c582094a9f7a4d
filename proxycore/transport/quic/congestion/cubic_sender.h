// The loss-based sender in two flavours: CUBIC window growth, or Reno-style
// additive increase (`reno`), both with hybrid slow start and paced at the
// window over the smoothed RTT. Built by name as "cubic" and "new_reno".
#pragma once

#include <memory>

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/cubic.h"
#include "proxycore/transport/quic/congestion/hybrid_slow_start.h"
#include "proxycore/transport/quic/congestion/pacer.h"

namespace quarl::quic::congestion {

inline constexpr ByteCount kInitialSlowStartThreshold = (int64_t{1} << 62) - 1;

class cubicSender final : public CongestionControllerEx {
 public:
  cubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
              ByteCount initial_max_congestion_window);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestionWindow; }
  ByteCount GetCongestionWindow() override { return congestionWindow; }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override;
  bool InSlowStart() override { return congestionWindow < slowStartThreshold; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnCongestionEventEx(ByteCount, Time, const std::vector<AckedPacketInfo>&,
                           const std::vector<LostPacketInfo>&) override {}
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

  Bandwidth BandwidthEstimate() const;
  void OnConnectionMigration();

  // State, open to tests and to the transport's diagnostics.
  HybridSlowStart hybridSlowStart;
  const RTTStats* rttStats = nullptr;
  Cubic cubic;
  bool reno;
  PacketNumber largestSentPacketNumber = kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber = kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback = kInvalidPacketNumber;
  // Bytes in flight just after the last packet went out: what the sender
  // left unused of the window when it last had the chance to send.
  ByteCount lastSentBytesInFlight = 0;
  bool lastCutbackExitedSlowstart = false;
  ByteCount congestionWindow;
  ByteCount slowStartThreshold = kInitialSlowStartThreshold;
  int64_t numAckedPackets = 0;
  ByteCount initialCongestionWindow;
  ByteCount initialMaxCongestionWindow;
  ByteCount maxDatagramSize;

  const pacer& Pacer() const { return pacer_; }

 private:
  void maybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time);
  bool isCwndLimited(ByteCount bytes_in_flight) const;
  ByteCount maxCongestionWindow() const { return maxDatagramSize * 20000; }
  ByteCount minCongestionWindow() const { return maxDatagramSize * 2; }

  pacer pacer_;
};

std::unique_ptr<cubicSender> newCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window);

}  // namespace quarl::quic::congestion
