// The first BBR sender ("bbr_vell_v1"): BBR version 1's modes, gain cycle,
// windowed bandwidth filter and minimum-RTT expiry, with this port's own
// choices: the bandwidth estimate is the window over the smoothed RTT, the
// window target is minimum RTT (ns) times that estimate (bits per second)
// with no conversion to bytes, the window is clamped between two bounds
// derived from the initial window, and recovery, once entered, lasts for
// the connection.
#pragma once

#include <array>
#include <memory>
#include <random>

#include "proxycore/transport/quic/congestion/bandwidth_sampler.h"
#include "proxycore/transport/quic/congestion/bbr_common.h"
#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/pacer.h"
#include "proxycore/transport/quic/congestion/windowed_filter.h"

namespace quarl::quic::congestion {

class bbrSender final : public CongestionControllerEx {
 public:
  bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount recovery_window);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return recoveryState != bbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode == bbrMode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           const std::vector<AckedPacketInfo>& acked_packets,
                           const std::vector<LostPacketInfo>& lost_packets) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  Bandwidth BandwidthEstimate();
  ByteCount GetBytesInFlight() const { return bytesInFlight; }
  Duration GetMinRtt() const { return minRtt > 0 ? minRtt : 100 * kMillisecond; }
  ByteCount ProbeRttCongestionWindow() const { return maxDatagramSize * initialCongestionWindow; }
  ByteCount GetTargetCongestionWindow(double gain);
  void EnterStartupMode();
  void OnExitStartup() {}
  bool ShouldExtendMinRttExpiry() const { return false; }
  void EnterProbeBandwidthMode(Time now);

  // State, open to tests and diagnostics.
  bbrMode mode = bbrMode::kStartup;
  const RTTStats* rttStats = nullptr;
  ByteCount bytesInFlight = 0;
  BandwidthSampler sampler;
  uint64_t roundTripCount = 0;
  PacketNumber lastSendPacket = 0;
  PacketNumber currentRoundTripEnd = 0;
  WindowedFilter<Bandwidth, uint64_t, FilterEmptiness::kEmptyByTime> maxBandwidth;
  WindowedFilter<ByteCount, uint64_t, FilterEmptiness::kEmptyByTime> maxAckHeight;
  Time aggregationEpochStartTime = 0;
  ByteCount aggregationEpochBytes = 0;
  Duration minRtt = 0;
  Time minRttTimestamp = 0;
  ByteCount congestionWindow;
  ByteCount initialCongestionWindow;
  double highGain = 2.77;
  double highCwndGain = 2.77;
  double drainGain = 1 / 2.77;
  double pacingGain = 1.0;
  double congestionWindowGain = 1.0;
  double congestionWindowGainConst = 2.0;
  int64_t numStartupRtts = 3;
  int cycleCurrentOffset = 0;
  Time lastCycleStart = 0;
  bool isAtFullBandwidth = false;
  int64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false;
  Time exitProbeRttAt = 0;
  bool probeRttRoundPassed = false;
  bool lastSampleIsAppLimited = false;
  bool hasNoAppLimitedSample = false;
  bbrRecoveryState recoveryState = bbrRecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt = 0;
  ByteCount recoveryWindow;
  Duration minRttSinceLastProbeRtt = kInfiniteDuration;
  ByteCount maxDatagramSize;

 private:
  bool UpdateBandwidthAndMinRtt(Time now, const std::vector<AckedPacketInfo>& acked);
  ByteCount UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  ByteCount LowerWindowBound() const { return maxDatagramSize * initialCongestionWindow; }

  pacer pacer_;
  std::mt19937_64 rand_{std::random_device{}()};
};

std::unique_ptr<bbrSender> NewBBRSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window, ByteCount recovery_window);

}  // namespace quarl::quic::congestion
