#include "proxycore/transport/quic/congestion/cubic.h"

#include <cmath>
#include <limits>

namespace quarl::quic::congestion {

namespace {
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
}  // namespace

void Cubic::Reset() {
  epoch = 0;
  lastMaxCongestionWindow = 0;
  ackedBytesCount = 0;
  estimatedTCPcongestionWindow = 0;
  originPointCongestionWindow = 0;
  timeToOriginPoint = 0;
  lastTargetCongestionWindow = 0;
}

float Cubic::beta() const {
  float n = static_cast<float>(numConnections);
  return (n - 1 + kBeta) / n;
}

float Cubic::betaLastMax() const {
  float n = static_cast<float>(numConnections);
  return (n - 1 + kBetaLastMax) / n;
}

float Cubic::alpha() const {
  float b = beta();
  float n = static_cast<float>(numConnections);
  return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (current + kCubicDatagramSize < lastMaxCongestionWindow) {
    // Fast convergence: leave room for a newer flow.
    lastMaxCongestionWindow = static_cast<ByteCount>(betaLastMax() * static_cast<float>(current));
  } else {
    lastMaxCongestionWindow = current;
  }
  epoch = 0;
  return static_cast<ByteCount>(static_cast<float>(current) * beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current,
                                          Duration delay_min, Time event_time) {
  ackedBytesCount += acked_bytes;
  if (epoch == 0) {
    epoch = event_time;
    ackedBytesCount = acked_bytes;
    estimatedTCPcongestionWindow = current;
    if (lastMaxCongestionWindow <= current) {
      timeToOriginPoint = 0;
      originPointCongestionWindow = current;
    } else {
      timeToOriginPoint = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * static_cast<uint64_t>(lastMaxCongestionWindow - current))));
      originPointCongestionWindow = lastMaxCongestionWindow;
    }
  }
  // Elapsed time in 1/1024 s, measured one minimum RTT ahead.
  int64_t elapsed = ((event_time + delay_min - epoch) / 1000 * 1024) / 1'000'000;
  int64_t offset = static_cast<int64_t>(timeToOriginPoint) - elapsed;
  if (offset < 0) offset = -offset;
  // Long epochs put the cube beyond 64 bits; the target saturates there
  // (the cap below brings it back to the window anyway).
  unsigned __int128 cube = static_cast<unsigned __int128>(offset) * offset * offset;
  unsigned __int128 delta =
      (cube * static_cast<uint64_t>(kCubeCongestionWindowScale * kCubicDatagramSize)) >> kCubeScale;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max() / 2;
  __int128 d = delta > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<__int128>(delta);
  __int128 t = elapsed > static_cast<int64_t>(timeToOriginPoint) ? originPointCongestionWindow + d
                                                                 : originPointCongestionWindow - d;
  ByteCount target = static_cast<ByteCount>(t < -kMax ? -kMax : (t > kMax ? kMax : t));
  // Reno-equivalent growth for the TCP-friendly region.
  ByteCount acked_before = ackedBytesCount;
  estimatedTCPcongestionWindow += static_cast<ByteCount>(
      static_cast<float>(ackedBytesCount) * alpha() * static_cast<float>(kCubicDatagramSize) /
      static_cast<float>(estimatedTCPcongestionWindow));
  ackedBytesCount = 0;
  if (target > current + acked_before / 2) target = current + acked_before / 2;
  lastTargetCongestionWindow = target;
  return target > estimatedTCPcongestionWindow ? target : estimatedTCPcongestionWindow;
}

}  // namespace quarl::quic::congestion
