#include "proxycore/transport/hysteria/utils/utils.h"

#include <charconv>
#include <optional>

namespace quarl::hysteria {

namespace {

std::optional<uint16_t> Port(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto p = Port(part);
      if (!p) return Unexpected(ErrInvalidPort);
      out.push_back(*p);
    } else {
      const std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
      auto lo = Port(a), hi = Port(b);
      if (!lo || !hi) return Unexpected(ErrInvalidPortRange);
      if (*lo > *hi) std::swap(lo, hi);
      for (uint32_t p = *lo; p <= *hi; ++p) out.push_back(static_cast<uint16_t>(p));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return Unexpected(ErrInvalidPort);
  return out;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(Errorf("address {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Unexpected(Errorf("address {}: missing ']' in address", address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Unexpected(Errorf("address {}: too many colons in address", address));
  }
  auto port = Port(address.substr(colon + 1));
  if (!port) return Unexpected(Errorf("address {}: invalid port", address));
  return std::pair{std::string(host), *port};
}

}  // namespace quarl::hysteria
