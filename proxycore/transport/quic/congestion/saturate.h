// Saturating arithmetic for the products of rates and times: for long RTTs
// and high rates they leave the 64-bit range, and a wrapped product would
// turn a huge window or allowance into a negative or tiny one.
#pragma once

#include <cstdint>
#include <limits>

namespace quarl::quic::congestion {

inline int64_t SaturateInt64(__int128 v) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v > kMax ? kMax : (v < kMin ? kMin : v));
}

inline int64_t SaturatingMul(int64_t a, uint64_t b) {
  return SaturateInt64(static_cast<__int128>(a) * static_cast<__int128>(b));
}

// Truncation toward zero, clamped to the target's range (a plain cast of an
// out-of-range double is undefined).
inline int64_t TruncInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline uint64_t TruncUint64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace quarl::quic::congestion
