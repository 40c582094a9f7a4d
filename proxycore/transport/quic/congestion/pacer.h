// Budget pacing: a sender may burst up to about 2 ms of its rate (at least
// ten datagrams) and otherwise earns budget as time passes at the rate its
// bandwidth source gives (bytes per second, asked anew on every use).
#pragma once

#include <cstdint>
#include <functional>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

class BudgetPacer {
 public:
  using BandwidthFunc = std::function<uint64_t()>;  // bytes per second

  // A negative `initial_budget` starts from a full burst.
  BudgetPacer(BandwidthFunc bytes_per_second, ByteCount max_datagram_size, ByteCount initial_budget);

  ByteCount Budget(Time now) const;
  void SentPacket(Time send_time, ByteCount size);
  // 0 when a full datagram may go now, else when it may.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount MaxBurstSize() const;

 private:
  BandwidthFunc bandwidth_;
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_ = 0;
};

// The pacer of the loss-based and first BBR senders, over their bandwidth
// estimate in bits per second: it paces at that rate plus 25 %. While the
// estimate is unbounded (no RTT yet) the budget is unbounded too, so nothing
// waits for it.
class pacer : public BudgetPacer {
 public:
  explicit pacer(std::function<Bandwidth()> bits_per_second);
  // Bytes per second with the 25 % allowance, saturating.
  static uint64_t getAdjustedBandwidth(Bandwidth bits_per_second);
};

}  // namespace quarl::quic::congestion
