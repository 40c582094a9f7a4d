#include "proxycore/transport/quic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quarl::quic::congestion {

namespace {
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartDelayFactorExp = 3;  // the threshold is min RTT / 8
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;
constexpr ByteCount kHybridStartLowWindow = 16;
}  // namespace

void HybridSlowStart::StartReceiveRound(PacketNumber last_sent) {
  endPacketNumber = last_sent;
  currentMinRTT = 0;
  rttSampleCount = 0;
  started = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt,
                                          ByteCount congestion_window_packets) {
  if (!started) StartReceiveRound(lastSentPacketNumber);
  if (hystartFound) return true;
  ++rttSampleCount;
  if (rttSampleCount <= kHybridStartMinSamples) {
    if (currentMinRTT == 0 || currentMinRTT > latest_rtt) currentMinRTT = latest_rtt;
  }
  if (rttSampleCount == kHybridStartMinSamples) {
    int64_t threshold_us = (min_rtt / 1000) >> kHybridStartDelayFactorExp;
    threshold_us = std::clamp(threshold_us, kHybridStartDelayMinThresholdUs, kHybridStartDelayMaxThresholdUs);
    if (currentMinRTT > min_rtt + threshold_us * 1000) hystartFound = true;
  }
  return congestion_window_packets >= kHybridStartLowWindow && hystartFound;
}

}  // namespace quarl::quic::congestion
