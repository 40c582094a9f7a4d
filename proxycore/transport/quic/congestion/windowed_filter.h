// The windowed three-sample minimum/maximum filter of the BBR design: it
// answers the best sample of the last `windowLength` time units while keeping
// a second and third best to fall back on as the best ages out.
//
//   WindowedFilter<Bandwidth, uint64_t> max_bw(10, MaxFilter<Bandwidth>);
//   max_bw.Update(sample, round);  max_bw.GetBest();
//
// A filter is empty while its best sample equals the zero value; the first
// BBR sender marks emptiness by time 0 instead (kEmptyByTime).
#pragma once

#include <array>
#include <cstdint>

namespace quarl::quic::congestion {

// +1, 0, -1 for a greater, equal, lesser than b.
template <class V>
int MaxFilter(const V& a, const V& b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

enum class FilterEmptiness { kZeroSample, kEmptyByTime };

template <class V, class T, FilterEmptiness kEmpty = FilterEmptiness::kZeroSample>
class WindowedFilter {
 public:
  using Comparator = int (*)(const V&, const V&);

  struct entry {
    V sample{};
    T time{};
  };

  WindowedFilter(T window_length, Comparator comparator)
      : windowLength(window_length), comparator(comparator) {}

  V GetBest() const { return estimates[0].sample; }
  V GetSecondBest() const { return estimates[1].sample; }
  V GetThirdBest() const { return estimates[2].sample; }
  void Reset(V sample, T time) { estimates.fill(entry{sample, time}); }
  void Clear() { estimates.fill(entry{}); }
  void SetWindowLength(T length) { windowLength = length; }

  void Update(V sample, T time) {
    bool empty = kEmpty == FilterEmptiness::kZeroSample ? comparator(estimates[0].sample, V{}) == 0
                                                        : estimates[0].time == T{};
    if (empty || comparator(sample, estimates[0].sample) >= 0 ||
        time - estimates[2].time > windowLength) {
      Reset(sample, time);
      return;
    }
    if (comparator(sample, estimates[1].sample) >= 0) {
      estimates[1] = estimates[2] = entry{sample, time};
    } else if (comparator(sample, estimates[2].sample) >= 0) {
      estimates[2] = entry{sample, time};
    }
    if (time - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = entry{sample, time};
      if (time - estimates[0].time > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    if (comparator(estimates[1].sample, estimates[0].sample) == 0 &&
        time - estimates[1].time > windowLength / 4) {
      estimates[1] = estimates[2] = entry{sample, time};
      return;
    }
    if (comparator(estimates[2].sample, estimates[1].sample) == 0 &&
        time - estimates[2].time > windowLength / 2) {
      estimates[2] = entry{sample, time};
    }
  }

  T windowLength;
  std::array<entry, 3> estimates{};
  Comparator comparator;
};

}  // namespace quarl::quic::congestion
