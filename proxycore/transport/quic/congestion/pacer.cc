#include "proxycore/transport/quic/congestion/pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarl::quic::congestion {

namespace {

constexpr __int128 kMaxByteCount = std::numeric_limits<int64_t>::max();

// Products of a rate and a time leave the 64-bit range for unbounded or very
// high rates; they saturate instead of wrapping so that a huge rate never
// turns into a tiny budget.
ByteCount Saturate(__int128 v) { return static_cast<ByteCount>(std::min(v, kMaxByteCount)); }

// About 2 ms at `bw` bytes per second, at least ten datagrams (bw * 2 ms is
// bw / 500 exactly, no 128-bit division).
ByteCount BurstAt(uint64_t bw, ByteCount max_datagram_size) {
  return std::max(Saturate(bw / 500), 10 * max_datagram_size);
}

// What `dt` nanoseconds earn at `bw` bytes per second, in 64 bits unless
// the product leaves them.
__int128 Earned(Duration dt, uint64_t bw) {
  uint64_t product = 0;
  if (dt >= 0 && !__builtin_mul_overflow(static_cast<uint64_t>(dt), bw, &product)) {
    return product / 1'000'000'000;
  }
  return static_cast<__int128>(dt) * bw / 1'000'000'000;
}

}  // namespace

BudgetPacer::BudgetPacer(BandwidthFunc bytes_per_second, ByteCount max_datagram_size,
                         ByteCount initial_budget)
    : bandwidth_(std::move(bytes_per_second)),
      budget_at_last_sent_(0),
      max_datagram_size_(max_datagram_size) {
  budget_at_last_sent_ = initial_budget < 0 ? MaxBurstSize() : initial_budget;
}

ByteCount BudgetPacer::MaxBurstSize() const { return BurstAt(bandwidth_(), max_datagram_size_); }

ByteCount BudgetPacer::Budget(Time now) const {
  // One look at the bandwidth for both terms: it is a computation each time.
  const uint64_t bw = bandwidth_();
  ByteCount burst = BurstAt(bw, max_datagram_size_);
  if (last_sent_time_ == 0) return burst;
  return std::min(Saturate(budget_at_last_sent_ + Earned(now - last_sent_time_, bw)), burst);
}

void BudgetPacer::SentPacket(Time send_time, ByteCount size) {
  ByteCount budget = Budget(send_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = send_time;
}

Time BudgetPacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  uint64_t bw = bandwidth_();
  double wait = bw == 0 ? static_cast<double>(std::numeric_limits<int64_t>::max() / 2)
                        : std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) *
                                    1e9 / static_cast<double>(bw));
  return last_sent_time_ + std::max<Duration>(kMillisecond, static_cast<Duration>(wait));
}

uint64_t pacer::getAdjustedBandwidth(Bandwidth bits_per_second) {
  unsigned __int128 v = static_cast<unsigned __int128>(bits_per_second / 8) * 5 / 4;
  return static_cast<uint64_t>(std::min<unsigned __int128>(v, std::numeric_limits<int64_t>::max()));
}

pacer::pacer(std::function<Bandwidth()> bits_per_second)
    : BudgetPacer([f = std::move(bits_per_second)] { return getAdjustedBandwidth(f()); }, 1252, -1) {}

}  // namespace quarl::quic::congestion
