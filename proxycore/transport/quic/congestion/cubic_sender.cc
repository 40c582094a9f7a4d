#include "proxycore/transport/quic/congestion/cubic_sender.h"

#include <algorithm>

namespace quarl::quic::congestion {

namespace {
constexpr double kRenoBeta = 0.7;
}  // namespace

cubicSender::cubicSender(bool reno_flag, ByteCount initial_max_datagram_size,
                         ByteCount initial_congestion_window, ByteCount initial_max_congestion_window)
    : reno(reno_flag),
      congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      initialMaxCongestionWindow(initial_max_congestion_window),
      maxDatagramSize(initial_max_datagram_size),
      pacer_([this] { return BandwidthEstimate(); }) {
  // The pacer starts at 1252 bytes; a sender built for larger datagrams
  // would otherwise be told to send when its pacer has budget for 1252 but
  // the sender asks for more, and a send loop would spin on that time.
  if (maxDatagramSize > pacer_.MaxDatagramSize()) pacer_.SetMaxDatagramSize(maxDatagramSize);
}

std::unique_ptr<cubicSender> newCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window) {
  return std::make_unique<cubicSender>(reno, initial_max_datagram_size, initial_congestion_window,
                                       initial_max_congestion_window);
}

void cubicSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                               bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSentBytesInFlight = bytes_in_flight;
  if (!is_retransmittable) return;
  largestSentPacketNumber = number;
  hybridSlowStart.OnPacketSent(number);
}

bool cubicSender::InRecovery() {
  return largestAckedPacketNumber != kInvalidPacketNumber &&
         largestAckedPacketNumber <= largestSentAtLastCutback;
}

void cubicSender::MaybeExitSlowStart() {
  if (rttStats == nullptr || !InSlowStart()) return;
  if (hybridSlowStart.ShouldExitSlowStart(rttStats->LatestRTT(), rttStats->MinRTT(),
                                          congestionWindow / maxDatagramSize)) {
    slowStartThreshold = congestionWindow;
  }
}

void cubicSender::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  largestAckedPacketNumber = std::max(largestAckedPacketNumber, number);
  if (InRecovery()) return;
  maybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybridSlowStart.OnPacketAcked(number);
}

bool cubicSender::isCwndLimited(ByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestionWindow) return true;
  ByteCount available = congestionWindow - bytes_in_flight;
  bool slow_start_limited = congestionWindow < slowStartThreshold && bytes_in_flight > congestionWindow / 2;
  return slow_start_limited || available <= 3 * maxDatagramSize;
}

void cubicSender::maybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) {
  // An application that does not fill the window tells nothing about the
  // path: the window keeps its size and the cubic epoch starts over. What
  // counts is the window's use when the sender last sent: several ACKs
  // taken in one read each see less in flight than the one before, and
  // without a send in between that is not the application running dry.
  if (!isCwndLimited(std::max(prior_in_flight, lastSentBytesInFlight))) {
    cubic.OnApplicationLimited();
    return;
  }
  if (congestionWindow >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow += maxDatagramSize;
    return;
  }
  if (reno) {
    ++numAckedPackets;
    if (numAckedPackets >= congestionWindow / maxDatagramSize) {
      congestionWindow += maxDatagramSize;
      numAckedPackets = 0;
    }
    return;
  }
  Duration min_rtt = rttStats != nullptr ? rttStats->MinRTT() : 0;
  congestionWindow = std::min(maxCongestionWindow(),
                              cubic.CongestionWindowAfterAck(acked_bytes, congestionWindow, min_rtt, event_time));
}

void cubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // One reduction per window of data: packets sent before the last
  // reduction were lost to the same congestion.
  if (number <= largestSentAtLastCutback) return;
  lastCutbackExitedSlowstart = InSlowStart();
  if (reno) {
    congestionWindow = static_cast<ByteCount>(static_cast<double>(congestionWindow) * kRenoBeta);
  } else {
    congestionWindow = cubic.CongestionWindowAfterPacketLoss(congestionWindow);
  }
  congestionWindow = std::max(congestionWindow, minCongestionWindow());
  slowStartThreshold = congestionWindow;
  largestSentAtLastCutback = largestSentPacketNumber;
  numAckedPackets = 0;
}

void cubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  largestSentAtLastCutback = kInvalidPacketNumber;
  if (!packets_retransmitted) return;
  hybridSlowStart.Restart();
  cubic.Reset();
  slowStartThreshold = congestionWindow / 2;
  congestionWindow = minCongestionWindow();
}

void cubicSender::OnConnectionMigration() {
  hybridSlowStart.Restart();
  largestSentPacketNumber = kInvalidPacketNumber;
  largestAckedPacketNumber = kInvalidPacketNumber;
  largestSentAtLastCutback = kInvalidPacketNumber;
  lastSentBytesInFlight = 0;
  lastCutbackExitedSlowstart = false;
  cubic.Reset();
  numAckedPackets = 0;
  congestionWindow = initialCongestionWindow;
  slowStartThreshold = initialMaxCongestionWindow;
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) DecreasedMaxDatagramSize(maxDatagramSize, size);
  bool cwnd_is_min = congestionWindow == minCongestionWindow();
  maxDatagramSize = size;
  if (cwnd_is_min) congestionWindow = minCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

Bandwidth cubicSender::BandwidthEstimate() const {
  if (rttStats == nullptr || rttStats->SmoothedRTT() == 0) return kInfiniteBandwidth;
  return static_cast<uint64_t>(congestionWindow) * 1'000'000'000 /
         static_cast<uint64_t>(rttStats->SmoothedRTT()) * 8;
}

}  // namespace quarl::quic::congestion
