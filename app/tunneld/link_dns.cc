#include "app/tunneld/link_dns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <systemd/sd-bus.h>

namespace quarl::tunneld {
namespace {

constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
constexpr uint64_t kCallTimeoutUsec = 3ull * 1000 * 1000;

bool IsTunName(const char* name) { return name && std::string_view(name).starts_with("utun"); }

// One method call to resolved that never starts it. False when the bus or
// resolved is missing or the call failed.
template <typename Append>
bool CallResolved(const char* member, Append append) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kResolved, kResolvedPath, kResolvedManager, member);
  if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
  if (r >= 0) r = append(m);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, m, kCallTimeoutUsec, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

std::set<std::string> TunLinkNames() {
  std::set<std::string> out;
  if (struct if_nameindex* list = if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
      if (IsTunName(i->if_name)) out.insert(i->if_name);
    }
    if_freenameindex(list);
  }
  return out;
}

std::optional<TunLink> FindNewTunLink(const std::set<std::string>& before) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<TunLink> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!IsTunName(a->ifa_name) || before.count(a->ifa_name) || !a->ifa_addr ||
        a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    int index = static_cast<int>(if_nametoindex(a->ifa_name));
    if (index <= 0) continue;
    uint32_t own = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    found = TunLink{index, a->ifa_name, own + 1};
  }
  freeifaddrs(all);
  return found;
}

bool SetTunnelLinkDns(int index, uint32_t dns) {
  uint32_t wire = htonl(dns);
  bool ok = CallResolved("SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", index);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', &wire, sizeof wire);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  if (!ok) return false;
  // "~.": a routing-only domain that matches every name.
  ok = CallResolved("SetLinkDomains", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1);
  });
  ok = CallResolved("SetLinkDefaultRoute", [&](sd_bus_message* m) {
         return sd_bus_message_append(m, "ib", index, 1);
       }) && ok;
  return ok;
}

bool RevertLinkDns(int index) {
  return CallResolved("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); });
}

}  // namespace quarl::tunneld
