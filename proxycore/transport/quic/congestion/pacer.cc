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

}  // namespace

BudgetPacer::BudgetPacer(BandwidthFunc bytes_per_second, ByteCount max_datagram_size,
                         ByteCount initial_budget)
    : bandwidth_(std::move(bytes_per_second)),
      budget_at_last_sent_(0),
      max_datagram_size_(max_datagram_size) {
  budget_at_last_sent_ = initial_budget < 0 ? MaxBurstSize() : initial_budget;
}

ByteCount BudgetPacer::MaxBurstSize() const {
  __int128 two_ms = static_cast<__int128>(bandwidth_()) * 2'000'000 / 1'000'000'000;
  return std::max(Saturate(two_ms), 10 * max_datagram_size_);
}

ByteCount BudgetPacer::Budget(Time now) const {
  ByteCount burst = MaxBurstSize();
  if (last_sent_time_ == 0) return burst;
  __int128 earned = static_cast<__int128>(now - last_sent_time_) * bandwidth_() / 1'000'000'000;
  return std::min(Saturate(budget_at_last_sent_ + earned), burst);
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
