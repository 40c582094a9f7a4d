// The first BBR sender's delivery-rate estimator: the connection's counters
// at each packet's sending, turned into a bandwidth sample (the smaller of
// the send rate and the ack rate) when the packet is acknowledged.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = kInvalidPacketNumber;
  Time sendTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

class ConnectionStates {
 public:
  // False when the number already has a state.
  bool Insert(PacketNumber number, const ConnectionStateOnSentPacket& state) {
    return stats.emplace(number, state).second;
  }
  const ConnectionStateOnSentPacket* Get(PacketNumber number) const {
    auto it = stats.find(number);
    return it == stats.end() ? nullptr : &it->second;
  }
  void Remove(PacketNumber number) { stats.erase(number); }

  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> stats;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteDuration;
  SendTimeState stateAtSend;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  BandwidthSample OnPacketAcked(Time ack_time, PacketNumber number);
  // A loss: the packet's state goes and its size counts as lost.
  void OnCongestionEvent(PacketNumber number);
  void OnAppLimited();

  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  PacketNumber lastSendPacket = 0;
  bool isAppLimited = false;
  PacketNumber endOfAppLimitedPhase = 0;
  ConnectionStates connectionStats;
};

}  // namespace quarl::quic::congestion
