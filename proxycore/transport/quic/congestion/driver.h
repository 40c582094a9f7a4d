// The one door from loss recovery to a connection's congestion controller.
// Recovery reports what happened (a packet sent, an acknowledgement frame
// processed, the loss timer fired, the path grew) and the driver turns it
// into the controller's calls in their fixed order:
//
//   congestion::Driver cc(&rtt, std::move(controller), /*max_datagram_size=*/1252);
//   cc.OnPacketSent(now, in_flight + size, pn, size, /*ack_eliciting=*/true);
//   ...
//   cc.OnAckFrame({.largest_newly_acked = true, .prior_in_flight = f,
//                  .event_time = now, .acked = acked, .lost = lost});
//
// Installing a controller (Install) takes the congestion lock, hands the
// controller the connection's RTT statistics first and notes whether it takes
// whole events (CongestionControllerEx). The operations themselves run
// outside the lock, from the connection's one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

// A sent packet as recovery tracks it, when it is acknowledged or lost.
struct PacketRecord {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes = 0;
  // Counted toward bytes in flight (ack-eliciting).
  bool in_flight = true;
  // A path-MTU probe: its loss says nothing about congestion.
  bool mtu_probe = false;
};

struct AckFrameEvent {
  // The frame newly acknowledges its largest packet (and the RTT statistics
  // have just taken a sample from it).
  bool largest_newly_acked = false;
  ByteCount prior_in_flight = 0;
  Time event_time = 0;
  // Newly acknowledged packets and packets declared lost while processing
  // the frame, each in increasing packet number.
  std::vector<PacketRecord> acked;
  std::vector<PacketRecord> lost;
};

class Driver {
 public:
  // `rtt` is the connection's and outlives the driver; `max_datagram_size`
  // is the size the controllers are built with.
  Driver(const RTTStats* rtt, std::shared_ptr<CongestionController> initial,
         ByteCount max_datagram_size);

  // Replaces the controller from the next call on.
  void Install(std::shared_ptr<CongestionController> controller);
  std::shared_ptr<CongestionController> Controller() const;

  bool CanSend(ByteCount bytes_in_flight) { return Current()->CanSend(bytes_in_flight); }
  bool HasPacingBudget(Time now) { return Current()->HasPacingBudget(now); }
  Time TimeUntilSend(ByteCount bytes_in_flight) { return Current()->TimeUntilSend(bytes_in_flight); }
  ByteCount GetCongestionWindow() { return Current()->GetCongestionWindow(); }
  bool InSlowStart() { return Current()->InSlowStart(); }
  bool InRecovery() { return Current()->InRecovery(); }

  // `bytes_in_flight` includes this packet when it is ack-eliciting.
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                    ByteCount bytes, bool ack_eliciting);
  void OnAckFrame(const AckFrameEvent& ev);
  // The loss timer declared `lost` lost.
  void OnLossTimer(ByteCount prior_in_flight, Time event_time,
                   const std::vector<PacketRecord>& lost);
  void OnRetransmissionTimeout(bool packets_retransmitted);
  // Nothing more to send while the controller would let a packet go.
  void OnApplicationLimited(ByteCount bytes_in_flight);
  // Passed on only when the size grows; controllers never see it shrink.
  void SetMaxDatagramSize(ByteCount size);

 private:
  struct Installed {
    std::shared_ptr<CongestionController> cc;
    CongestionControllerEx* ex = nullptr;
  };
  Installed Snapshot() const;
  // The controller as the connection's thread last saw it: taken again
  // under the lock only after an Install, so that the calls made for every
  // packet cost neither the lock nor a reference count.
  const Installed& Cached() const {
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (v != cached_version_) {
      cached_ = Snapshot();
      cached_version_ = v;
    }
    return cached_;
  }
  CongestionController* Current() const { return Cached().cc.get(); }
  void ReportLosses(CongestionController& cc, ByteCount prior_in_flight,
                    const std::vector<PacketRecord>& lost);

  const RTTStats* rtt_;
  mutable std::mutex mu_;  // the congestion lock
  Installed installed_;
  std::atomic<uint64_t> version_{0};  // counts Installs
  mutable Installed cached_;
  mutable uint64_t cached_version_ = UINT64_MAX;
  ByteCount max_datagram_size_ = 0;
};

}  // namespace quarl::quic::congestion
