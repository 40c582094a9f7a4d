#include "proxycore/transport/quic/congestion/bandwidth_sampler.h"

#include <algorithm>

#include "proxycore/transport/quic/congestion/bbr_common.h"

namespace quarl::quic::congestion {

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  lastSendPacket = number;
  if (!is_retransmittable) return;
  totalBytesSent += bytes;
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime = sent_time;
    lastAckedPacketSentTime = sent_time;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
  }
  connectionStats.Insert(number, ConnectionStateOnSentPacket{
                                     .packetNumber = number,
                                     .sendTime = sent_time,
                                     .size = bytes,
                                     .totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket,
                                     .lastAckedPacketSentTime = lastAckedPacketSentTime,
                                     .lastAckedPacketAckTime = lastAckedPacketAckTime,
                                     .sendTimeState = {true, isAppLimited, totalBytesSent, totalBytesAcked,
                                                       totalBytesLost},
                                 });
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time ack_time, PacketNumber number) {
  const ConnectionStateOnSentPacket* found = connectionStats.Get(number);
  if (found == nullptr) return {};
  ConnectionStateOnSentPacket s = *found;
  connectionStats.Remove(number);
  totalBytesAcked += s.size;
  totalBytesSentAtLastAckedPacket = s.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = s.sendTime;
  lastAckedPacketAckTime = ack_time;
  if (isAppLimited && number > endOfAppLimitedPhase) isAppLimited = false;
  if (s.lastAckedPacketSentTime == 0) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (s.sendTime > s.lastAckedPacketSentTime) {
    send_rate = BandwidthFromDelta(s.sendTimeState.totalBytesSent - s.totalBytesSentAtLastAckedPacket,
                                   s.sendTime - s.lastAckedPacketSentTime);
  }
  if (ack_time <= s.lastAckedPacketAckTime) return {};
  Bandwidth ack_rate = BandwidthFromDelta(totalBytesAcked - s.sendTimeState.totalBytesAcked,
                                          ack_time - s.lastAckedPacketAckTime);
  return BandwidthSample{std::min(send_rate, ack_rate), ack_time - s.sendTime, s.sendTimeState};
}

void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  const ConnectionStateOnSentPacket* s = connectionStats.Get(number);
  if (s == nullptr) return;
  totalBytesLost += s->size;
  connectionStats.Remove(number);
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited = true;
  endOfAppLimitedPhase = lastSendPacket;
}

}  // namespace quarl::quic::congestion
