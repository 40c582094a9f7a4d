// The contract between the QUIC transport and a congestion controller. The
// transport leaves every sending decision of a connection to one replaceable
// controller object; recovery reaches it only through `Driver`
// (driver.h), which calls the operations below in a fixed order.
//
// Units: byte counts and packet numbers are signed 64-bit (packet number -1
// means none); times are the transport's monotonic nanoseconds (0 means
// unset, and as a result of TimeUntilSend "at once"); durations are
// nanoseconds; bandwidth is bits per second, the largest value meaning
// unbounded.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "proxycore/transport/quic/congestion/rtt_stats.h"

namespace quarl::quic::congestion {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using Time = int64_t;      // monotonic nanoseconds, 0 = unset
using Duration = int64_t;  // nanoseconds
using Bandwidth = uint64_t;  // bits per second

inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr Duration kInfiniteDuration = std::numeric_limits<int64_t>::max();
inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

struct AckedPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Time received_time = 0;  // the transport fills in 0
  bool operator==(const AckedPacketInfo&) const = default;
};

struct LostPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_lost = 0;
  bool operator==(const LostPacketInfo&) const = default;
};

// Operations in slot order.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  // `bytes_in_flight` already includes this packet when it is ack-eliciting.
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // Only ever called with a larger size than before.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The statistics stay owned by the transport and outlive the controller.
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// A controller that also takes each acknowledgement frame or loss as one event.
class CongestionControllerEx : public CongestionController {
 public:
  // Never called with both lists empty.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   const std::vector<AckedPacketInfo>& acked_packets,
                                   const std::vector<LostPacketInfo>& lost_packets) = 0;
  // The send loop stopped with the window and the pacer open because the
  // application had nothing more to send. A burst that fills the window
  // after an acknowledgement is not application-limited, however much room
  // its first packets saw: only this call says the sender ran dry.
  virtual void OnApplicationLimited(ByteCount /*bytes_in_flight*/) {}
};

// Stops the process on a decreasing datagram size: only a transport bug
// gets here, and carrying on would leave windows in inconsistent units.
[[noreturn]] void DecreasedMaxDatagramSize(ByteCount from, ByteCount to);

}  // namespace quarl::quic::congestion
