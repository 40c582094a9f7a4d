// Lists of inclusive ranges of unsigned integers, parsed from profile and
// controller texts such as "80,443,1000-2000" (ports, status codes, DSCP
// values, user ids, byte offsets). An empty list accepts every value.
//
//   auto ports = utils::NewUnsignedRanges<uint16_t>("443,8000-8080");
//   if (!ports) return Unexpected(ports.error());   // "intRanges error"
//   if (ports->Check(dst_port)) ...
//   ports->String();                                 // "443/8000-8080"
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proxycore/common/error/error.h"

namespace quarl::utils {

inline const Error ErrIntRanges = Error::Sentinel("intRanges error");

// Most items a range-list text may hold.
inline constexpr size_t kMaxRangeItems = 28;

template <std::unsigned_integral T>
class Range {
 public:
  // The bounds may come in either order.
  constexpr Range(T a, T b) : start_(std::min(a, b)), end_(std::max(a, b)) {}
  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }   // end excluded
  constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }  // start excluded
  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_;
  T end_;
};

template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  IntRanges(std::initializer_list<utils::Range<T>> rs) : ranges_(rs) {}
  explicit IntRanges(std::vector<utils::Range<T>> rs) : ranges_(std::move(rs)) {}

  // True when the list is empty or a range holds `v` (ranges in list order).
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Sorts by start and joins overlapping and adjacent ranges, in place and
  // without allocating; returns the list itself.
  IntRanges& Merge() {
    if (ranges_.empty()) return *this;
    std::sort(ranges_.begin(), ranges_.end(),
              [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    size_t last = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const auto& cur = ranges_[last];
      const auto& next = ranges_[i];
      if (cur.End() < std::numeric_limits<T>::max() && cur.End() + 1 < next.Start()) {
        ranges_[++last] = next;
      } else {
        ranges_[last] = utils::Range<T>(cur.Start(), std::max(cur.End(), next.End()));
      }
    }
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(last + 1), ranges_.end());
    return *this;
  }

  // Calls `visit` with every value of every range, ranges in list order and
  // values ascending; stops the whole walk when `visit` answers false.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : ranges_) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;  // never wraps past the type's maximum
      }
    }
  }

  // "*" when empty, else "start" or "start-end" items joined by "/".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i > 0) out.push_back('/');
      const auto& r = ranges_[i];
      if (r.Start() == r.End()) {
        fmt::format_to(std::back_inserter(out), "{}", uint64_t{r.Start()});
      } else {
        fmt::format_to(std::back_inserter(out), "{}-{}", uint64_t{r.Start()}, uint64_t{r.End()});
      }
    }
    return out;
  }

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  void push_back(utils::Range<T> r) { ranges_.push_back(r); }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace internal {

inline std::string_view TrimBrackets(std::string_view s) {
  constexpr std::string_view kCut = "[ ]";
  size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

// Unsigned decimal, digits only, up to 64 bits.
inline bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

template <std::unsigned_integral T>
Result<IntRanges<T>> ParseItems(const std::vector<std::string_view>& items) {
  IntRanges<T> out;
  for (std::string_view item : items) {
    if (item.empty()) continue;
    std::vector<std::string_view> parts;
    for (size_t pos = 0;;) {
      size_t dash = item.find('-', pos);
      parts.push_back(item.substr(pos, dash == std::string_view::npos ? dash : dash - pos));
      if (dash == std::string_view::npos) break;
      pos = dash + 1;
    }
    if (parts.size() > 2) return Unexpected(ErrIntRanges);
    uint64_t a = 0, b = 0;
    if (!ParseU64(TrimBrackets(parts[0]), a)) return Unexpected(ErrIntRanges);
    b = a;
    if (parts.size() == 2 && !ParseU64(TrimBrackets(parts[1]), b)) return Unexpected(ErrIntRanges);
    // Wider numbers keep their low bits (70000 becomes 4464 in 16 bits).
    out.push_back(Range<T>(static_cast<T>(a), static_cast<T>(b)));
  }
  return out;
}

}  // namespace internal

// Parses a range-list text: blanks around it are ignored; "" and "*" give the
// empty list; "," and "/" separate items; an item is "n" or "a-b" (either
// order), each number optionally wrapped in "[", "]" and blanks. Any bad item
// fails the whole list with ErrIntRanges; more than 28 items (empty ones
// included) fail with an error that also counts as ErrIntRanges.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  text = b == std::string_view::npos ? std::string_view{}
                                     : text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  if (text.empty() || text == "*") return IntRanges<T>();
  std::vector<std::string_view> items;
  for (size_t pos = 0;;) {
    size_t sep = text.find_first_of(",/", pos);
    items.push_back(text.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  if (items.size() > kMaxRangeItems) {
    return Unexpected(Error(
        fmt::format("{}, too many ranges to use, maximum support {} ranges",
                    ErrIntRanges.Message(), kMaxRangeItems),
        ErrIntRanges));
  }
  return internal::ParseItems<T>(items);
}

// Each element is one item as in NewUnsignedRanges; no item limit, and "*" is
// a malformed number here.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  std::vector<std::string_view> items(list.begin(), list.end());
  return internal::ParseItems<T>(items);
}

}  // namespace quarl::utils
