#include "app/services/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace quarl::app {

namespace {

bool IsVirtual(std::string_view name) {
  for (std::string_view prefix : {"tun", "veth", "docker"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool Usable(const InterfaceAddress& a) { return a.up && !a.loopback && !IsVirtual(a.name); }

}  // namespace

std::optional<std::string> DefaultRouteInterface(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the header
  std::optional<std::string> best;
  long best_metric = LONG_MAX;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    char* end = nullptr;
    unsigned long f = std::strtoul(flags.c_str(), &end, 16);
    if (*end || !(f & 0x1)) continue;  // RTF_UP
    if (dest != "00000000" || mask != "00000000") continue;
    long m = std::strtol(metric.c_str(), &end, 10);
    if (*end) continue;
    if (m < best_metric) best = iface, best_metric = m;
  }
  return best;
}

std::optional<std::string> PickLANAddress(const std::vector<InterfaceAddress>& addresses,
                                          const std::optional<std::string>& default_interface) {
  if (default_interface) {
    for (auto& a : addresses) {
      if (a.name == *default_interface && Usable(a)) return a.address;
    }
  }
  for (auto& a : addresses) {
    if (Usable(a)) return a.address;
  }
  return std::nullopt;
}

std::vector<InterfaceAddress> InterfaceIPv4List() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    char host[NI_MAXHOST];
    if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    out.push_back({i->ifa_name, host, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> PrimaryLANAddress() {
  std::ifstream f("/proc/net/route");
  std::ostringstream ss;
  ss << f.rdbuf();
  return PickLANAddress(InterfaceIPv4List(), DefaultRouteInterface(ss.str()));
}

}  // namespace quarl::app
