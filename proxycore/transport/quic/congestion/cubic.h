// The CUBIC window function (RFC 8312) in fixed point, with its TCP-friendly
// region: the window after a loss and after each acknowledgement.
#pragma once

#include <cstdint>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

class Cubic {
 public:
  // The datagram size inside the cubic formulas, whatever the path allows.
  static constexpr ByteCount kCubicDatagramSize = 1280;
  static constexpr int kCubeScale = 40;
  static constexpr int64_t kCubeCongestionWindowScale = 410;
  static constexpr uint64_t kCubeFactor =
      (uint64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagramSize;

  Cubic() { Reset(); }

  void Reset();
  void SetNumConnections(int n) { numConnections = n; }
  // Ends the growth epoch: the next acknowledgement starts a new one.
  void OnApplicationLimited() { epoch = 0; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current_congestion_window);
  ByteCount CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current_congestion_window,
                                     Duration delay_min, Time event_time);

  int numConnections = 1;
  Time epoch = 0;
  ByteCount lastMaxCongestionWindow = 0;
  ByteCount ackedBytesCount = 0;
  ByteCount estimatedTCPcongestionWindow = 0;
  ByteCount originPointCongestionWindow = 0;
  uint32_t timeToOriginPoint = 0;  // 1/1024 s
  ByteCount lastTargetCongestionWindow = 0;

 private:
  float beta() const;
  float betaLastMax() const;
  float alpha() const;
};

}  // namespace quarl::quic::congestion
