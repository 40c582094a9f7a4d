#include "proxycore/transport/quic/congestion/v2/max_ack_height_tracker.h"

#include "proxycore/transport/quic/congestion/saturate.h"

namespace quarl::quic::congestion_v2 {

ByteCount maxAckHeightTracker::Update(Bandwidth bandwidth_estimate, bool, roundTripCount round_trip_count,
                                      PacketNumber, PacketNumber, Time ack_time, ByteCount bytes_acked) {
  auto new_epoch = [&] {
    aggregationEpochBytes = bytes_acked;
    aggregationEpochStartTime = ack_time;
    return ByteCount{0};
  };
  if (aggregationEpochStartTime == 0) return new_epoch();
  Duration delta = ack_time - aggregationEpochStartTime;
  ByteCount expected = congestion::SaturateInt64(static_cast<__int128>(bandwidth_estimate) * delta /
                                                 8'000'000'000);
  if (aggregationEpochBytes <= expected) return new_epoch();
  aggregationEpochBytes += bytes_acked;
  ByteCount extra = aggregationEpochBytes - expected;
  maxAckHeightFilter.Update(extraAckedEvent{extra, aggregationEpochBytes, delta}, round_trip_count);
  return extra;
}

}  // namespace quarl::quic::congestion_v2
