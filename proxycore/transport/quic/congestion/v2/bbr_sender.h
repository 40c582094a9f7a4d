// The BBR sender that "bbr" and "bbr_vell_v2" select: BBR version 1 (startup,
// drain, probe bandwidth, probe RTT; a windowed maximum of delivery-rate
// samples; an expiring minimum RTT; a pacing-gain cycle). It takes whole
// congestion events and does all its work in OnPacketSent,
// OnCongestionEventEx and OnApplicationLimited (the transport's word that it
// ran out of data, which alone marks samples application-limited).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <random>

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/pacer.h"
#include "proxycore/transport/quic/congestion/v2/bandwidth_sampler.h"
#include "proxycore/transport/quic/congestion/windowed_filter.h"

namespace quarl::quic::congestion_v2 {

using congestion::CongestionControllerEx;
using congestion::RTTStats;

using congestion::bbrMode;
using congestion::bbrRecoveryState;
using congestion::kGainCycleLength;
using congestion::kPacingGain;

// The second port's pacer: a 12800-byte budget at first, 1280-byte
// datagrams, over a source in bytes per second.
class Pacer : public congestion::BudgetPacer {
 public:
  explicit Pacer(BandwidthFunc bytes_per_second) : BudgetPacer(std::move(bytes_per_second), 1280, 12800) {}
};

class bbrSender final : public CongestionControllerEx {
 public:
  static constexpr ByteCount kMinCongestionWindow = 5120;

  bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount max_congestion_window);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return recoveryState != bbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode == bbrMode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           const std::vector<AckedPacketInfo>& acked_packets,
                           const std::vector<LostPacketInfo>& lost_packets) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                    ByteCount bytes, bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void OnApplicationLimited(ByteCount bytes_in_flight) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer.TimeUntilSend(); }

  Bandwidth PacingRate() const;
  // The pacer's source: an eighth of the pacing rate, at least 65536 bytes/s.
  uint64_t bandwidthForPacer() const;
  Duration getMinRtt() const;
  ByteCount getTargetCongestionWindow(double gain) const;
  void enterProbeBandwidthMode(Time now);
  // Replaces the random source of the first gain phase (tests).
  void SetRandomSource(std::function<uint64_t()> f) { random_ = std::move(f); }

  // State, open to tests and diagnostics.
  const RTTStats* rttStats = nullptr;
  bbrMode mode = bbrMode::kStartup;
  bandwidthSampler sampler{10};
  roundTripCount roundTripCount_ = 0;
  PacketNumber lastSentPacket = kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd = kInvalidPacketNumber;
  uint64_t numLossEventsInRound = 0;
  ByteCount bytesLostInRound = 0;
  congestion::WindowedFilter<Bandwidth, roundTripCount> maxBandwidth{10, congestion::MaxFilter<Bandwidth>};
  Duration minRtt = 0;
  Time minRttTimestamp = 0;
  ByteCount congestionWindow;
  ByteCount initialCongestionWindow;
  ByteCount maxCongestionWindow;
  ByteCount minCongestionWindow = kMinCongestionWindow;
  double highGain = 2.885;
  double highCwndGain = 2.0;
  double drainGain = 1 / 2.885;
  Bandwidth pacingRate = 0;
  double pacingGain;
  double congestionWindowGain;
  double congestionWindowGainConstant = 2.0;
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
  bbrRecoveryState recoveryState = bbrRecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt = kInvalidPacketNumber;
  ByteCount recoveryWindow;
  ByteCount maxDatagramSize;
  ByteCount bytesInFlight = 0;
  Pacer pacer;

 private:
  void updateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void checkIfFullBandwidthReached(const sendTimeState& last_packet_send_state);
  void maybeExitStartupOrDrain(Time now);
  void maybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void calculatePacingRate();
  void calculateCongestionWindow(ByteCount bytes_acked);
  void calculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  std::function<uint64_t()> random_;
};

std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window, ByteCount max_congestion_window);

}  // namespace quarl::quic::congestion_v2
