#include <algorithm>

#include "proxycore/listener/tun/stack/options.h"

namespace quarl::tunstack {

namespace {

using U128 = unsigned __int128;

U128 ToInt(const netip::Addr& a) {
  U128 v = 0;
  if (a.Is4()) {
    for (uint8_t b : a.As4()) v = v << 8 | b;
  } else {
    for (uint8_t b : a.As16()) v = v << 8 | b;
  }
  return v;
}

netip::Addr FromInt(U128 v, bool v4) {
  if (v4) {
    std::array<uint8_t, 4> b;
    for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return netip::Addr::From4(b);
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return netip::Addr::From16(b);
}

struct Span {
  U128 lo, hi;  // inclusive
};

Span ToSpan(const netip::Prefix& p) {
  const int width = p.addr().Is4() ? 32 : 128;
  U128 lo = ToInt(p.Masked().addr());
  const int host = width - p.bits();
  U128 size_minus_one = host >= 128 ? ~U128{0} : ((U128{1} << host) - 1);
  return {lo, lo + size_minus_one};
}

std::vector<netip::Prefix> ToPrefixes(std::vector<Span> spans, bool v4) {
  const int width = v4 ? 32 : 128;
  std::vector<netip::Prefix> out;
  for (const auto& s : spans) {
    U128 lo = s.lo;
    for (;;) {
      // The largest aligned block starting at lo that stays within hi.
      int host = 0;
      while (host < width) {
        U128 block = U128{1} << host;  // host < 128
        if ((lo & block) != 0) break;
        U128 end = lo + (block << 1) - 1;
        if (host + 1 > width || end > s.hi || end < lo) break;
        ++host;
      }
      out.emplace_back(FromInt(lo, v4), width - host);
      U128 last = host >= 128 ? ~U128{0} : lo + ((U128{1} << host) - 1);
      if (last >= s.hi) break;
      lo = last + 1;
    }
  }
  return out;
}

std::vector<netip::Prefix> Family(bool v4, const std::vector<netip::Prefix>& route,
                                  const std::vector<netip::Prefix>& own,
                                  const std::vector<netip::Prefix>& exclude) {
  std::vector<netip::Prefix> list;
  if (!route.empty()) {
    list = route;
    const int width = v4 ? 32 : 128;
    for (const auto& p : own) {
      if (p.bits() < width) list.push_back(p.Masked());
    }
  } else if (v4) {
    for (int i = 0; i < 8; ++i) {
      list.emplace_back(netip::Addr::From4({static_cast<uint8_t>(1u << i), 0, 0, 0}), 8 - i);
    }
  } else {
    for (int i = 0; i < 8; ++i) {
      std::array<uint8_t, 16> b{};
      b[0] = static_cast<uint8_t>(1u << i);
      list.emplace_back(netip::Addr::From16(b), 8 - i);
    }
  }
  if (!exclude.empty()) list = SubtractRanges(list, exclude);
  return list;
}

}  // namespace

std::vector<netip::Prefix> SubtractRanges(const std::vector<netip::Prefix>& include,
                                          const std::vector<netip::Prefix>& exclude) {
  if (include.empty()) return {};
  const bool v4 = include.front().addr().Is4();
  std::vector<Span> spans;
  for (const auto& p : include) spans.push_back(ToSpan(p));
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  std::vector<Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && (s.lo <= merged.back().hi || s.lo == merged.back().hi + 1)) {
      merged.back().hi = std::max(merged.back().hi, s.hi);
    } else {
      merged.push_back(s);
    }
  }
  for (const auto& e : exclude) {
    if (e.addr().Is4() != v4) continue;
    Span x = ToSpan(e);
    std::vector<Span> next;
    for (const auto& s : merged) {
      if (x.hi < s.lo || x.lo > s.hi) {
        next.push_back(s);
        continue;
      }
      if (x.lo > s.lo) next.push_back({s.lo, x.lo - 1});
      if (x.hi < s.hi) next.push_back({x.hi + 1, s.hi});
    }
    merged = std::move(next);
  }
  return ToPrefixes(std::move(merged), v4);
}

Result<StackKind> SelectStack(std::string_view name, bool include_all_networks, bool gso) {
  const Error all_networks(
      "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See "
      "docs/ARCHITECTURE.md (TUN stacks)");
  if (name.empty()) {
    if (include_all_networks) return StackKind::kUserspace;
    return gso ? StackKind::kSystem : StackKind::kMixed;
  }
  if (name == "gvisor") return StackKind::kUserspace;
  if (name == "system") {
    if (include_all_networks) return Unexpected(all_networks);
    return StackKind::kSystem;
  }
  if (name == "mixed") {
    if (include_all_networks) return Unexpected(all_networks);
    return StackKind::kMixed;
  }
  return Unexpected(Error("unknown stack: " + std::string(name)));
}

Result<std::vector<netip::Prefix>> BuildAutoRouteRanges(const Options& o) {
  std::vector<netip::Prefix> out;
  if (o.AutoRoute && !o.Inet4Address.empty()) {
    out = Family(true, o.Inet4RouteAddress, o.Inet4Address, o.Inet4RouteExcludeAddress);
  }
  if (!o.Inet6Address.empty()) {
    auto six = Family(false, o.Inet6RouteAddress, o.Inet6Address, o.Inet6RouteExcludeAddress);
    out.insert(out.end(), six.begin(), six.end());
  }
  return out;
}

}  // namespace quarl::tunstack
