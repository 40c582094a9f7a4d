#include "proxycore/component/cidr/ipcidr_set.h"

#include <algorithm>
#include <bit>

namespace quarl::cidr {

namespace {

using U128 = unsigned __int128;

U128 ToU128(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

std::array<uint8_t, 16> FromU128(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}

uint32_t ToU32(const std::array<uint8_t, 4>& b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

netip::Addr Addr4(uint32_t v) {
  return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

bool IsMapped(U128 v) { return (v >> 32) == 0xFFFF; }

template <typename T>
void MergeRanges(std::vector<std::pair<T, T>>& rr) {
  std::sort(rr.begin(), rr.end());
  std::vector<std::pair<T, T>> out;
  out.reserve(rr.size());
  for (const auto& r : rr) {
    // Adjacent ranges join too: last.to + 1 == r.from, written so it cannot wrap.
    if (!out.empty() &&
        (out.back().second == static_cast<T>(~T{0}) || r.first <= out.back().second + 1)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  out.shrink_to_fit();
  rr = std::move(out);
}

template <typename T>
bool Lookup(const std::vector<std::pair<T, T>>& rr, T v) {
  auto it = std::upper_bound(rr.begin(), rr.end(), v,
                             [](T x, const std::pair<T, T>& r) { return x < r.first; });
  return it != rr.begin() && v <= std::prev(it)->second;
}

int Ctz(uint32_t v) { return std::countr_zero(v); }
int Ctz(U128 v) {
  uint64_t lo = static_cast<uint64_t>(v);
  return lo ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<uint64_t>(v >> 64));
}

// Splits [from, to] into the shortest run of aligned prefixes.
template <typename T>
bool SplitRange(T from, T to, int bits, const std::function<bool(T, int)>& f) {
  while (true) {
    int host = from == 0 ? bits : std::min(bits, Ctz(from));
    auto span = [&](int h) { return h >= bits ? static_cast<T>(~T{0}) : (T{1} << h) - 1; };
    while (host > 0 && (to - from) < span(host)) --host;
    if (!f(from, bits - host)) return false;
    T last = from + span(host);
    if (last >= to) return true;
    from = last + 1;
  }
}

void PutBE64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void Put16(std::string& out, U128 v) {
  auto b = FromU128(v);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) return Unexpected(Errorf("invalid prefix: {}", text));
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.addr().Zone().empty()) {
    return Unexpected(Errorf("not valid ipcidr range: {}", prefix.String()));
  }
  const netip::Addr first = prefix.First(), last = prefix.Last();
  if (first.Is4()) {
    v4_.emplace_back(ToU32(first.As4()), ToU32(last.As4()));
    return {};
  }
  U128 from = ToU128(first.As16()), to = ToU128(last.As16());
  if (IsMapped(from) && IsMapped(to)) {
    v4_.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  } else {
    v6_.emplace_back(from, to);
  }
  return {};
}

Result<void> IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& addr) const {
  if (!addr.IsValid()) return false;
  if (addr.Is4() || addr.Is4In6()) return Lookup(v4_, ToU32(addr.Unmap().As4()));
  return Lookup(v6_, ToU128(addr.As16()));
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto a = netip::Addr::Parse(text);
  return a && IsContain(*a);
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& f) const {
  std::function<bool(uint32_t, int)> f4 = [&](uint32_t a, int bits) {
    return f(netip::Prefix(Addr4(a), bits));
  };
  for (const auto& [from, to] : v4_) {
    if (!SplitRange<uint32_t>(from, to, 32, f4)) return;
  }
  std::function<bool(U128, int)> f6 = [&](U128 a, int bits) {
    return f(netip::Prefix(netip::Addr::From16(FromU128(a)), bits));
  };
  for (const auto& [from, to] : v6_) {
    if (!SplitRange<U128>(from, to, 128, f6)) return;
  }
}

std::vector<IpRange> IpCidrSet::ToIPSet() const {
  std::vector<IpRange> out;
  out.reserve(RangeCount());
  for (const auto& [from, to] : v4_) out.push_back({Addr4(from), Addr4(to)});
  for (const auto& [from, to] : v6_) {
    out.push_back({netip::Addr::From16(FromU128(from)), netip::Addr::From16(FromU128(to))});
  }
  return out;
}

void IpCidrSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutBE64(out, RangeCount());
  const U128 mapped = U128{0xFFFF} << 32;
  for (const auto& [from, to] : v4_) {
    Put16(out, mapped | from);
    Put16(out, mapped | to);
  }
  for (const auto& [from, to] : v6_) {
    Put16(out, from);
    Put16(out, to);
  }
}

Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in) {
  if (in.empty()) return Unexpected(ErrEOF);
  if (in[0] != 1) return Unexpected(ErrVersionInvalid);
  in = in.subspan(1);
  if (in.size() < 8) return Unexpected(in.empty() ? ErrEOF : ErrUnexpectedEOF);
  uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = raw << 8 | in[i];
  in = in.subspan(8);
  const auto n = static_cast<int64_t>(raw);
  // The count comes from a downloaded file: it must fit in what is left, so
  // a damaged header can neither over-allocate nor read past the end.
  if (n <= 0 || static_cast<uint64_t>(n) > in.size() / 32) return Unexpected(ErrLengthInvalid);

  auto set = std::make_unique<IpCidrSet>();
  for (int64_t i = 0; i < n; ++i) {
    std::array<uint8_t, 16> a, b;
    std::copy_n(in.data(), 16, a.begin());
    std::copy_n(in.data() + 16, 16, b.begin());
    in = in.subspan(32);
    U128 from = ToU128(a), to = ToU128(b);
    if (IsMapped(from) && IsMapped(to)) {
      set->v4_.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    } else {
      set->v6_.emplace_back(from, to);
    }
  }
  return set;
}

}  // namespace quarl::cidr
