// Hybrid slow start (HyStart): leaves slow start when the RTT of a round's
// first samples rises clearly above the connection's minimum RTT.
#pragma once

#include <cstdint>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber number) { lastSentPacketNumber = number; }
  // Ends the round when its last packet is acknowledged.
  void OnPacketAcked(PacketNumber acked) {
    if (IsEndOfRound(acked)) started = false;
  }
  bool Started() const { return started; }
  void Restart() {
    started = false;
    hystartFound = false;
  }
  void StartReceiveRound(PacketNumber last_sent);
  bool IsEndOfRound(PacketNumber acked) const { return endPacketNumber < acked; }
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount congestion_window_packets);

  PacketNumber endPacketNumber = 0;
  PacketNumber lastSentPacketNumber = 0;
  bool started = false;
  Duration currentMinRTT = 0;
  uint32_t rttSampleCount = 0;
  bool hystartFound = false;
};

}  // namespace quarl::quic::congestion
