#include "proxycore/transport/quic/congestion/bbr_sender.h"

#include <algorithm>

#include "proxycore/transport/quic/congestion/saturate.h"

namespace quarl::quic::congestion {

namespace {

constexpr uint64_t kBandwidthWindowSize = kGainCycleLength + 2;
constexpr double kStartupGrowthTarget = 1.25;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;
constexpr ByteCount kMaxWindowPackets = 10000;

}  // namespace

bbrSender::bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount recovery_window)
    : maxBandwidth(kBandwidthWindowSize, MaxFilter<Bandwidth>),
      maxAckHeight(kBandwidthWindowSize, MaxFilter<ByteCount>),
      congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      recoveryWindow(recovery_window),
      maxDatagramSize(initial_max_datagram_size),
      pacer_([this] { return BandwidthEstimate(); }) {
  // As for the loss-based sender: the pacer waits for a whole datagram of
  // the sender's size, not only for its own initial 1252 bytes.
  if (maxDatagramSize > pacer_.MaxDatagramSize()) pacer_.SetMaxDatagramSize(maxDatagramSize);
}

std::unique_ptr<bbrSender> NewBBRSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window, ByteCount recovery_window) {
  return std::make_unique<bbrSender>(initial_max_datagram_size, initial_congestion_window, recovery_window);
}

bool bbrSender::CanSend(ByteCount bytes_in_flight) {
  bytesInFlight = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

Time bbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytesInFlight = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

ByteCount bbrSender::GetCongestionWindow() {
  if (mode == bbrMode::kProbeRtt) return ProbeRttCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

Bandwidth bbrSender::BandwidthEstimate() {
  if (rttStats == nullptr || rttStats->SmoothedRTT() == 0) return kInfiniteBandwidth;
  return static_cast<uint64_t>(GetCongestionWindow()) * 1'000'000'000 /
         static_cast<uint64_t>(rttStats->SmoothedRTT()) * 8;
}

ByteCount bbrSender::GetTargetCongestionWindow(double gain) {
  // An unbounded estimate (no RTT yet) names no delay-bandwidth product.
  Bandwidth bw = BandwidthEstimate();
  int64_t bdp = bw == kInfiniteBandwidth ? 0 : SaturatingMul(GetMinRtt(), bw);
  ByteCount target = TruncInt64(static_cast<double>(bdp) * gain);
  if (target == 0) target = TruncInt64(static_cast<double>(initialCongestionWindow) * gain);
  return std::max(target, LowerWindowBound());
}

void bbrSender::EnterStartupMode() {
  mode = bbrMode::kStartup;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
}

void bbrSender::EnterProbeBandwidthMode(Time now) {
  mode = bbrMode::kProbeBandwidth;
  congestionWindowGain = congestionWindowGainConst;
  int r = static_cast<int>((rand_() >> 1) % (kGainCycleLength - 1));
  // The draining phase (0.75) never comes first.
  cycleCurrentOffset = r == 0 ? 0 : r + 1;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSendPacket = number;
  bytesInFlight = bytes_in_flight;
  if (bytes_in_flight == 0 && sampler.isAppLimited) exitingQuiescence = true;
  if (aggregationEpochStartTime == 0) aggregationEpochStartTime = sent_time;
  sampler.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) DecreasedMaxDatagramSize(maxDatagramSize, size);
  if (congestionWindow == maxDatagramSize * initialCongestionWindow) {
    congestionWindow = size * initialCongestionWindow;
  }
  maxDatagramSize = size;
  pacer_.SetMaxDatagramSize(size);
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    const std::vector<AckedPacketInfo>& acked,
                                    const std::vector<LostPacketInfo>& lost) {
  ByteCount total_acked_before = sampler.totalBytesAcked;
  bool is_round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess_acked = 0;
  bool has_losses = !lost.empty();

  for (const LostPacketInfo& p : lost) sampler.OnCongestionEvent(p.packet_number);

  if (!acked.empty()) {
    PacketNumber last_acked = acked.back().packet_number;
    if (currentRoundTripEnd == 0 || currentRoundTripEnd < last_acked) {
      currentRoundTripEnd = last_acked;
      ++roundTripCount;
      is_round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);

    if (!has_losses) endRecoveryAt = lastSendPacket;
    // endRecoveryAt has just become lastSendPacket whenever there is no
    // loss, so this port never leaves recovery.
    if (StepRecovery(recoveryState, has_losses, is_round_start,
                     !has_losses && endRecoveryAt < lastSendPacket)) {
      recoveryWindow = 0;
      currentRoundTripEnd = lastSendPacket;
    }
    excess_acked = UpdateAckAggregationBytes(event_time, sampler.totalBytesAcked - total_acked_before);
  }

  if (mode == bbrMode::kProbeBandwidth) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !isAtFullBandwidth) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler.totalBytesAcked - total_acked_before;
  ByteCount bytes_lost = 0;
  for (const LostPacketInfo& p : lost) bytes_lost += p.bytes_lost;
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool bbrSender::UpdateBandwidthAndMinRtt(Time now, const std::vector<AckedPacketInfo>& acked) {
  Duration sample_min_rtt = kInfiniteDuration;
  for (const AckedPacketInfo& p : acked) {
    if (p.bytes_acked == 0) return false;
    BandwidthSample sample = sampler.OnPacketAcked(now, p.packet_number);
    lastSampleIsAppLimited = sample.stateAtSend.isAppLimited;
    if (!sample.stateAtSend.isAppLimited) hasNoAppLimitedSample = true;
    if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
      maxBandwidth.Update(sample.bandwidth, roundTripCount);
    }
    if (sample.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
  }
  if (sample_min_rtt == kInfiniteDuration) return false;
  minRttSinceLastProbeRtt = std::min(minRttSinceLastProbeRtt, sample_min_rtt);
  bool expired = minRtt > 0 && now > minRttTimestamp + kMinRttExpiry;
  if (expired || minRtt == 0 || sample_min_rtt < minRtt) {
    minRtt = sample_min_rtt;
    minRttTimestamp = now;
    minRttSinceLastProbeRtt = kInfiniteDuration;
  }
  return expired;
}

ByteCount bbrSender::UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked) {
  ByteCount expected = SaturatingMul(ack_time - aggregationEpochStartTime, maxBandwidth.GetBest());
  if (aggregationEpochBytes <= expected) {
    aggregationEpochBytes = newly_acked;
    aggregationEpochStartTime = ack_time;
    return 0;
  }
  aggregationEpochBytes += newly_acked;
  maxAckHeight.Update(aggregationEpochBytes - expected, roundTripCount);
  return aggregationEpochBytes - expected;
}

void bbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - lastCycleStart > GetMinRtt();
  if (pacingGain > 1 && !has_losses) {
    advance = advance && prior_in_flight >= GetTargetCongestionWindow(pacingGain);
  }
  if (pacingGain < 1 && bytesInFlight <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited) return;
  Bandwidth target = TruncUint64(static_cast<double>(bandwidthAtLastRound) * kStartupGrowthTarget);
  Bandwidth bw = BandwidthEstimate();
  if (bw >= target) {
    bandwidthAtLastRound = bw;
    roundsWithoutBandwidthGain = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain >= numStartupRtts) isAtFullBandwidth = true;
}

void bbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode == bbrMode::kStartup && isAtFullBandwidth) {
    mode = bbrMode::kDrain;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
  }
  if (mode == bbrMode::kDrain && bytesInFlight <= GetTargetCongestionWindow(1)) {
    EnterProbeBandwidthMode(now);
  }
}

void bbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != bbrMode::kProbeRtt) {
    mode = bbrMode::kProbeRtt;
    pacingGain = 1;
    exitProbeRttAt = 0;
  }
  if (mode == bbrMode::kProbeRtt) {
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < ProbeRttCongestionWindow() + maxDatagramSize) {
        exitProbeRttAt = now + kProbeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        minRttTimestamp = now;
        if (isAtFullBandwidth) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exitingQuiescence = false;
}

void bbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess) {
  (void)excess;  // the allowance comes from the ack-height filter
  if (mode == bbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) target = SaturateInt64(static_cast<__int128>(target) + maxAckHeight.GetBest());
  if (isAtFullBandwidth) {
    congestionWindow = std::min(target, congestionWindow + bytes_acked);
  } else if (congestionWindow < target || sampler.totalBytesAcked < initialCongestionWindow) {
    congestionWindow += bytes_acked;
  }
  congestionWindow = std::max(congestionWindow, LowerWindowBound());
  congestionWindow = std::min(congestionWindow, kMaxWindowPackets * maxDatagramSize);
}

void bbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  if (recoveryWindow == 0) {
    recoveryWindow = bytes_acked + bytesInFlight;
  } else {
    recoveryWindow = recoveryWindow >= bytes_lost ? recoveryWindow - bytes_lost : maxDatagramSize;
    if (recoveryState == bbrRecoveryState::kGrowth) recoveryWindow += bytes_acked;
    recoveryWindow = std::max(recoveryWindow, bytes_acked + bytesInFlight);
  }
  recoveryWindow = std::max(recoveryWindow, LowerWindowBound());
}

}  // namespace quarl::quic::congestion
