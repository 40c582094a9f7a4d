#include "proxycore/transport/quic/congestion/v2/bandwidth_sampler.h"

#include <algorithm>

namespace quarl::quic::congestion_v2 {

bandwidthSampler::bandwidthSampler(roundTripCount max_ack_height_tracker_window_length)
    : maxAckHeightTracker_(max_ack_height_tracker_window_length) {}

void bandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  lastSentPacket = packet_number;
  if (!is_retransmittable) return;
  totalBytesSent += bytes;
  // Nothing in flight: this packet starts the delivery-rate interval.
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime = sent_time;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = sent_time;
  }
  connectionStateMap.Emplace(
      packet_number,
      connectionStateOnSentPacket{
          .sentTime = sent_time,
          .size = bytes,
          .totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket,
          .lastAckedPacketSentTime = lastAckedPacketSentTime,
          .lastAckedPacketAckTime = lastAckedPacketAckTime,
          .sendTimeState_ = {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost,
                             bytes_in_flight + bytes},
      });
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(Time ack_time, PacketNumber packet_number) {
  lastAckedPacket = packet_number;
  connectionStateOnSentPacket* sent = connectionStateMap.GetEntry(packet_number);
  if (sent == nullptr) return {};
  totalBytesAcked += sent->size;
  totalBytesSentAtLastAckedPacket = sent->sendTimeState_.totalBytesSent;
  lastAckedPacketSentTime = sent->sentTime;
  lastAckedPacketAckTime = ack_time;
  if (isAppLimited && (endOfAppLimitedPhase == kInvalidPacketNumber || packet_number > endOfAppLimitedPhase)) {
    isAppLimited = false;
  }
  // Sent before any acknowledgement: there is no interval to measure.
  if (sent->lastAckedPacketSentTime == 0) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent->sentTime > sent->lastAckedPacketSentTime) {
    send_rate = BandwidthFromDelta(sent->sendTimeState_.totalBytesSent - sent->totalBytesSentAtLastAckedPacket,
                                   sent->sentTime - sent->lastAckedPacketSentTime);
  }
  ackPoint a0{sent->lastAckedPacketAckTime, sent->sendTimeState_.totalBytesAcked};
  if (ack_time <= a0.ackTime) return {};
  Bandwidth ack_rate = BandwidthFromDelta(totalBytesAcked - a0.totalBytesAcked, ack_time - a0.ackTime);
  bandwidthSample sample;
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - sent->sentTime;
  sample.sendRate = send_rate;
  sample.stateAtSend = sent->sendTimeState_;
  sample.stateAtSend.isValid = true;
  return sample;
}

sendTimeState bandwidthSampler::OnPacketLost(PacketNumber packet_number, ByteCount bytes_lost) {
  totalBytesLost += bytes_lost;
  connectionStateOnSentPacket* sent = connectionStateMap.GetEntry(packet_number);
  if (sent == nullptr) return {};
  sendTimeState s = sent->sendTimeState_;
  s.isValid = true;
  return s;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Time ack_time,
                                                          const std::vector<AckedPacketInfo>& acked,
                                                          const std::vector<LostPacketInfo>& lost,
                                                          Bandwidth max_bandwidth,
                                                          Bandwidth est_bandwidth_upper_bound,
                                                          roundTripCount round_trip_count) {
  congestionEventSample event;
  sendTimeState last_lost_state;
  for (const LostPacketInfo& p : lost) {
    sendTimeState s = OnPacketLost(p.packet_number, p.bytes_lost);
    if (s.isValid) last_lost_state = s;
  }
  if (acked.empty()) {
    event.lastPacketSendState = last_lost_state;
    return event;
  }
  sendTimeState last_acked_state;
  for (const AckedPacketInfo& p : acked) {
    bandwidthSample sample = onPacketAcknowledged(ack_time, p.packet_number);
    if (!sample.stateAtSend.isValid) continue;
    last_acked_state = sample.stateAtSend;
    if (sample.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
    event.sampleMaxInflight =
        std::max(event.sampleMaxInflight, totalBytesAcked - sample.stateAtSend.totalBytesAcked);
  }
  if (!last_acked_state.isValid) {
    event.lastPacketSendState = last_lost_state;
  } else if (!last_lost_state.isValid) {
    event.lastPacketSendState = last_acked_state;
  } else {
    event.lastPacketSendState =
        lost.back().packet_number > acked.back().packet_number ? last_lost_state : last_acked_state;
  }
  Bandwidth estimate = std::max(max_bandwidth, event.sampleMaxBandwidth);
  event.extraAcked = onAckEventEnd(std::min(est_bandwidth_upper_bound, estimate),
                                   max_bandwidth < event.sampleMaxBandwidth, round_trip_count);
  return event;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth,
                                          roundTripCount round_trip_count) {
  ByteCount newly_acked = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  if (newly_acked == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  return maxAckHeightTracker_.Update(bandwidth_estimate, is_new_max_bandwidth, round_trip_count,
                                     lastSentPacket, lastAckedPacket, lastAckedPacketAckTime, newly_acked);
}

}  // namespace quarl::quic::congestion_v2
