// Delivery-rate estimation for the second BBR sender: the connection's
// counters at each packet's sending, a bandwidth sample per acknowledged
// packet (the smaller of send rate and ack rate), folded into one sample per
// congestion event, with application-limited phases and ack aggregation.
#pragma once

#include <cstdint>
#include <vector>

#include "proxycore/transport/quic/congestion/bbr_common.h"
#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/v2/max_ack_height_tracker.h"
#include "proxycore/transport/quic/congestion/v2/packet_number_indexed_queue.h"

namespace quarl::quic::congestion_v2 {

using congestion::AckedPacketInfo;
using congestion::kInfiniteBandwidth;
using congestion::kInfiniteDuration;
using congestion::LostPacketInfo;

using congestion::BandwidthFromDelta;

struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

struct connectionStateOnSentPacket {
  Time sentTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  sendTimeState sendTimeState_;
};

struct ackPoint {
  Time ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

struct bandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth sendRate = kInfiniteBandwidth;
  sendTimeState stateAtSend;
};

struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = kInfiniteDuration;
  ByteCount sampleMaxInflight = 0;
  sendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

class bandwidthSampler {
 public:
  explicit bandwidthSampler(roundTripCount max_ack_height_tracker_window_length);

  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                    ByteCount bytes_in_flight, bool is_retransmittable);
  congestionEventSample OnCongestionEvent(Time ack_time, const std::vector<AckedPacketInfo>& acked,
                                          const std::vector<LostPacketInfo>& lost, Bandwidth max_bandwidth,
                                          Bandwidth est_bandwidth_upper_bound,
                                          roundTripCount round_trip_count);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  void RemoveObsoletePackets(PacketNumber least_unacked) { connectionStateMap.RemoveUpTo(least_unacked); }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }

  sendTimeState OnPacketLost(PacketNumber packet_number, ByteCount bytes_lost);

  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  PacketNumber lastSentPacket = kInvalidPacketNumber;
  PacketNumber lastAckedPacket = kInvalidPacketNumber;
  bool isAppLimited = false;
  PacketNumber endOfAppLimitedPhase = kInvalidPacketNumber;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap{256};
  maxAckHeightTracker maxAckHeightTracker_;
  ByteCount totalBytesAckedAfterLastAckEvent = 0;

 private:
  bandwidthSample onPacketAcknowledged(Time ack_time, PacketNumber packet_number);
  ByteCount onAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth,
                          roundTripCount round_trip_count);
};

}  // namespace quarl::quic::congestion_v2
