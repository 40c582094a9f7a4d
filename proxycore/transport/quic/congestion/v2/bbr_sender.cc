#include "proxycore/transport/quic/congestion/v2/bbr_sender.h"

#include <algorithm>

#include "proxycore/transport/quic/congestion/saturate.h"

namespace quarl::quic::congestion_v2 {

using congestion::SaturateInt64;
using congestion::StepRecovery;
using congestion::TruncInt64;
using congestion::TruncUint64;

namespace {

constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr Duration kMinRttExpiry = 10 * congestion::kSecond;
constexpr Duration kProbeRttTime = 200 * congestion::kMillisecond;
constexpr ByteCount kProbeRttInflightMargin = 1452;
constexpr Duration kDefaultMinRtt = 100 * congestion::kMillisecond;
constexpr uint64_t kMinPacerBandwidth = 65536;  // bytes per second
constexpr ByteCount kAppLimitedSlackPackets = 10;

}  // namespace

bbrSender::bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window)
    : congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      maxCongestionWindow(max_congestion_window),
      pacingGain(2.885),
      congestionWindowGain(2.0),
      recoveryWindow(max_congestion_window),
      maxDatagramSize(initial_max_datagram_size),
      pacer([this] { return bandwidthForPacer(); }) {
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
  // The pacer waits for 1280 bytes; a larger sender datagram must be what it
  // waits for, or the time it names would never have budget enough.
  if (maxDatagramSize > pacer.MaxDatagramSize()) pacer.SetMaxDatagramSize(maxDatagramSize);
  random_ = [rng = std::make_shared<std::mt19937_64>(std::random_device{}())] {
    return std::uniform_int_distribution<uint64_t>(0, 9999)(*rng);
  };
}

std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_congestion_window, ByteCount max_congestion_window) {
  return std::make_unique<bbrSender>(initial_max_datagram_size, initial_congestion_window,
                                     max_congestion_window);
}

ByteCount bbrSender::GetCongestionWindow() {
  if (mode == bbrMode::kProbeRtt) return minCongestionWindow;
  if (InRecovery()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

Duration bbrSender::getMinRtt() const {
  if (minRtt != 0) return minRtt;
  if (rttStats != nullptr && rttStats->MinRTT() != 0) return rttStats->MinRTT();
  return kDefaultMinRtt;
}

Bandwidth bbrSender::PacingRate() const {
  if (pacingRate != 0) return pacingRate;
  return TruncUint64(highGain * static_cast<double>(BandwidthFromDelta(initialCongestionWindow, getMinRtt())));
}

uint64_t bbrSender::bandwidthForPacer() const {
  return std::max(TruncUint64(static_cast<double>(PacingRate()) * 0.125), kMinPacerBandwidth);
}

ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  ByteCount bdp = SaturateInt64(static_cast<__int128>(getMinRtt()) * maxBandwidth.GetBest() / 8 / 1'000'000'000);
  ByteCount window = TruncInt64(static_cast<double>(bdp) * gain);
  if (window == 0) window = TruncInt64(static_cast<double>(initialCongestionWindow) * gain);
  return std::max(window, minCongestionWindow);
}

void bbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer.SentPacket(sent_time, bytes);
  lastSentPacket = packet_number;
  bytesInFlight = bytes_in_flight;
  if (bytes_in_flight == 0) exitingQuiescence = true;
  sampler.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

// The room test runs when the transport's send loop has run dry, not after
// every packet: acknowledgements that arrive in batches open the window by
// many datagrams at once, and judging each packet of the refill would mark
// a window-limited sender application-limited for good (startup would then
// never end, and every bandwidth sample would count only as a maximum).
void bbrSender::OnApplicationLimited(ByteCount bytes_in_flight) {
  ByteCount w = GetCongestionWindow();
  if (bytes_in_flight < w && w - bytes_in_flight > kAppLimitedSlackPackets * maxDatagramSize) {
    sampler.OnAppLimited();
  }
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) congestion::DecreasedMaxDatagramSize(maxDatagramSize, size);
  maxDatagramSize = size;
  pacer.SetMaxDatagramSize(size);
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    const std::vector<AckedPacketInfo>& acked,
                                    const std::vector<LostPacketInfo>& lost) {
  ByteCount total_acked_before = sampler.totalBytesAcked;
  ByteCount total_lost_before = sampler.totalBytesLost;
  bool is_round_start = false;
  bool min_rtt_expired = false;
  bool has_losses = !lost.empty();

  bytesInFlight = prior_in_flight;
  for (const AckedPacketInfo& p : acked) bytesInFlight -= p.bytes_acked;
  for (const LostPacketInfo& p : lost) bytesInFlight -= p.bytes_lost;

  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    if (currentRoundTripEnd == kInvalidPacketNumber || last > currentRoundTripEnd) {
      ++roundTripCount_;
      currentRoundTripEnd = lastSentPacket;
      is_round_start = true;
    }
    if (isAtFullBandwidth) {
      if (has_losses) endRecoveryAt = lastSentPacket;
      if (StepRecovery(recoveryState, has_losses, is_round_start, !has_losses && last > endRecoveryAt)) {
        recoveryWindow = 0;
        currentRoundTripEnd = lastSentPacket;
      }
    }
  }

  congestionEventSample sample = sampler.OnCongestionEvent(event_time, acked, lost, maxBandwidth.GetBest(),
                                                           kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) lastSampleIsAppLimited = sample.lastPacketSendState.isAppLimited;
  if (sampler.totalBytesAcked != total_acked_before &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth.GetBest())) {
    maxBandwidth.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }
  if (sample.sampleRtt != kInfiniteDuration) {
    min_rtt_expired = minRtt != 0 && event_time > minRttTimestamp + kMinRttExpiry;
    if (min_rtt_expired || sample.sampleRtt < minRtt || minRtt == 0) {
      minRtt = sample.sampleRtt;
      minRttTimestamp = event_time;
    }
  }

  ByteCount bytes_lost = sampler.totalBytesLost - total_lost_before;
  if (has_losses) {
    ++numLossEventsInRound;
    bytesLostInRound += bytes_lost;
  }
  if (mode == bbrMode::kProbeBandwidth) updateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !isAtFullBandwidth) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(event_time);
  maybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler.totalBytesAcked - total_acked_before;
  calculatePacingRate();
  calculateCongestionWindow(bytes_acked);
  calculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    sampler.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  if (is_round_start) {
    numLossEventsInRound = 0;
    bytesLostInRound = 0;
  }
}

void bbrSender::enterProbeBandwidthMode(Time now) {
  mode = bbrMode::kProbeBandwidth;
  congestionWindowGain = congestionWindowGainConstant;
  int offset = static_cast<int>(random_() % (kGainCycleLength - 1));
  // The draining phase (0.75) never comes first.
  if (offset > 0) ++offset;
  cycleCurrentOffset = offset;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::updateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now > lastCycleStart + getMinRtt();
  // Probing up lasts until the pipe is full or a loss says it is.
  if (pacingGain > 1 && !has_losses && prior_in_flight < getTargetCongestionWindow(pacingGain)) {
    advance = false;
  }
  if (pacingGain < 1 && bytesInFlight <= getTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& last_state) {
  if (lastSampleIsAppLimited) return;
  Bandwidth target = TruncUint64(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound));
  Bandwidth best = maxBandwidth.GetBest();
  if (best >= target) {
    bandwidthAtLastRound = best;
    roundsWithoutBandwidthGain = 0;
    return;
  }
  ++roundsWithoutBandwidthGain;
  if (roundsWithoutBandwidthGain >= numStartupRtts) {
    isAtFullBandwidth = true;
    return;
  }
  if (numLossEventsInRound >= kStartupFullLossCount && last_state.isValid && last_state.bytesInFlight > 0 &&
      bytesLostInRound > 0 &&
      bytesLostInRound > TruncInt64(kStartupLossThreshold * static_cast<double>(last_state.bytesInFlight))) {
    isAtFullBandwidth = true;
  }
}

void bbrSender::maybeExitStartupOrDrain(Time now) {
  if (mode == bbrMode::kStartup && isAtFullBandwidth) {
    mode = bbrMode::kDrain;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
  }
  if (mode == bbrMode::kDrain && bytesInFlight <= getTargetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void bbrSender::maybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != bbrMode::kProbeRtt) {
    mode = bbrMode::kProbeRtt;
    pacingGain = 1;
    exitProbeRttAt = 0;
  }
  if (mode == bbrMode::kProbeRtt) {
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < minCongestionWindow + kProbeRttInflightMargin) {
        exitProbeRttAt = now + kProbeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        minRttTimestamp = now;
        if (isAtFullBandwidth) {
          enterProbeBandwidthMode(now);
        } else {
          mode = bbrMode::kStartup;
          pacingGain = highGain;
          congestionWindowGain = highCwndGain;
        }
      }
    }
  }
  exitingQuiescence = false;
}

void bbrSender::calculatePacingRate() {
  Bandwidth best = maxBandwidth.GetBest();
  if (best == 0) return;
  Bandwidth target = TruncUint64(pacingGain * static_cast<double>(best));
  if (isAtFullBandwidth) {
    pacingRate = target;
    return;
  }
  if (pacingRate == 0 && rttStats != nullptr && rttStats->MinRTT() != 0) {
    pacingRate = BandwidthFromDelta(initialCongestionWindow, rttStats->MinRTT());
    return;
  }
  pacingRate = std::max(pacingRate, target);
}

void bbrSender::calculateCongestionWindow(ByteCount bytes_acked) {
  if (mode == bbrMode::kProbeRtt) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) {
    target = SaturateInt64(static_cast<__int128>(target) + sampler.MaxAckHeight());
    congestionWindow = std::min(target, congestionWindow + bytes_acked);
  } else if (congestionWindow < target || sampler.totalBytesAcked < initialCongestionWindow) {
    congestionWindow += bytes_acked;
  }
  congestionWindow = std::max(congestionWindow, minCongestionWindow);
  congestionWindow = std::min(congestionWindow, maxCongestionWindow);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recoveryState == bbrRecoveryState::kNotInRecovery) return;
  if (recoveryWindow == 0) {
    recoveryWindow = std::max(minCongestionWindow, bytesInFlight + bytes_acked);
    return;
  }
  recoveryWindow = recoveryWindow - bytes_lost >= 0 ? recoveryWindow - bytes_lost : maxDatagramSize;
  if (recoveryState == bbrRecoveryState::kGrowth) recoveryWindow += bytes_acked;
  recoveryWindow = std::max(recoveryWindow, bytesInFlight + bytes_acked);
  recoveryWindow = std::max(recoveryWindow, minCongestionWindow);
}

}  // namespace quarl::quic::congestion_v2
