#include "app/services/fakeip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <fstream>
#include <sstream>

namespace quarl::app {

namespace {

constexpr uint32_t kDefaultRange = 0xC6120000;  // 198.18.0.0

std::vector<std::string_view> Split(std::string_view s, char sep, bool keep_empty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    auto piece = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (keep_empty || !piece.empty()) out.push_back(piece);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

uint32_t Mask(int length) { return length == 0 ? 0 : ~uint32_t(0) << (32 - length); }

std::optional<int> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  auto pieces = Split(text, '.', true);
  if (pieces.size() != 4) return std::nullopt;
  uint32_t out = 0;
  for (auto p : pieces) {
    if (p.empty()) return std::nullopt;
    std::optional<int> v;
    if (p[0] == '+') {
      v = Decimal(p.substr(1));
    } else if (p[0] == '-') {
      auto rest = p.substr(1);
      if (!rest.empty() && rest.find_first_not_of('0') == std::string_view::npos) v = 0;
    } else {
      v = Decimal(p);
    }
    if (!v || *v > 255) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(*v);
  }
  return out;
}

std::optional<std::pair<uint32_t, int>> ParseCIDR(std::string_view text) {
  auto pieces = Split(text, '/', false);
  if (pieces.size() != 2) return std::nullopt;
  auto length = Decimal(pieces[1]);
  if (!length || *length > 32) return std::nullopt;
  auto address = ParseIPv4(pieces[0]);
  if (!address) return std::nullopt;
  return std::make_pair(*address, *length);
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::string CidrNetwork(std::string_view text) {
  auto c = ParseCIDR(text);
  if (!c) return std::string(text);
  return FormatIPv4(c->first & Mask(c->second)) + "/" + std::to_string(c->second);
}

std::optional<std::string> NormalizedFakeIPRange(std::string_view text) {
  size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
  std::string s = b == std::string_view::npos ? std::string() : std::string(text.substr(b, e - b + 1));
  if (s.find('/') == std::string::npos) s += "/16";
  auto c = ParseCIDR(s);
  if (!c || c->second < 15 || c->second > 20) return std::nullopt;
  uint32_t network = c->first & Mask(c->second);
  if ((network & Mask(15)) != (kDefaultRange & Mask(15))) return std::nullopt;
  return FormatIPv4(network + 1) + "/" + std::to_string(c->second);
}

std::vector<uint32_t> InterfaceIPv4Addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Route> ParseProcNetRoute(std::string_view text) {
  std::vector<Route> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest.size() != 8 || mask.size() != 8 ||
        dest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        mask.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    // The kernel prints the address's network-order bytes as a native word.
    uint32_t d = ntohl(static_cast<uint32_t>(std::stoul(dest, nullptr, 16)));
    uint32_t m = ntohl(static_cast<uint32_t>(std::stoul(mask, nullptr, 16)));
    // The default route would always overlap; it says nothing about the range.
    if (m == 0) continue;
    out.emplace_back(d, std::popcount(m));
  }
  return out;
}

std::vector<Route> SystemRoutes() {
  std::ifstream in("/proc/net/route");
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseProcNetRoute(ss.str());
}

bool IsDefaultFakeIPRangeInUse(const std::vector<uint32_t>& addresses,
                               const std::function<std::vector<Route>()>& routes) {
  for (uint32_t a : addresses)
    if ((a & Mask(16)) == kDefaultRange) return true;
  for (auto [network, length] : routes()) {
    int c = std::min(length, 16);
    if (c == 0 || (network & Mask(c)) == (kDefaultRange & Mask(c))) return true;
  }
  return false;
}

bool IsDefaultFakeIPRangeInUse() { return IsDefaultFakeIPRangeInUse(InterfaceIPv4Addresses(), SystemRoutes); }

}  // namespace quarl::app
