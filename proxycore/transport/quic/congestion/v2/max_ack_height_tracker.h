// Ack aggregation: bytes acknowledged beyond what the estimated bandwidth
// explains since the current aggregation epoch began, kept as a windowed
// maximum over round trips. The BBR sender adds its best to the window.
#pragma once

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/windowed_filter.h"

namespace quarl::quic::congestion_v2 {

using congestion::Bandwidth;
using congestion::ByteCount;
using congestion::Duration;
using congestion::PacketNumber;
using congestion::Time;
using roundTripCount = uint64_t;

struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  bool operator==(const extraAckedEvent&) const = default;
};

inline int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b) {
  return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked < b.extraAcked ? -1 : 0);
}

class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(roundTripCount window_length)
      : maxAckHeightFilter(window_length, maxExtraAckedEventFunc) {}

  ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }
  ByteCount Update(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth, roundTripCount round_trip_count,
                   PacketNumber last_sent_packet_number, PacketNumber last_acked_packet_number,
                   Time ack_time, ByteCount bytes_acked);

  congestion::WindowedFilter<extraAckedEvent, roundTripCount> maxAckHeightFilter;
  Time aggregationEpochStartTime = 0;
  ByteCount aggregationEpochBytes = 0;
};

}  // namespace quarl::quic::congestion_v2
