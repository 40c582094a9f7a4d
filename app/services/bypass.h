// What stays out of the tunnel: the fixed private ranges (with "bypass LAN"),
// the user's own bypass entries, and the local network's DNS servers and
// domains handed to the core as its "local-bypass" option.
//
// The system DNS comes from /etc/resolv.conf, or from systemd-resolved's
// /run/systemd/resolve/resolv.conf when the former names only its stub
// 127.0.0.53. The last usable answer is kept under "lastSystemDNS".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/settings.h"
#include "app/services/text.h"

namespace quarl::app {

struct ParsedBypass {
  std::vector<std::string> routes;
  std::vector<std::string> domains;
};

struct SystemDns {
  std::vector<std::string> servers;
  std::vector<std::string> domains;
  bool operator==(const SystemDns&) const = default;
};

// The fixed private, link-local, shared, multicast and broadcast ranges.
const std::vector<std::string>& LanBypassRoutes();

ParsedBypass ParseCustomBypass(std::string_view text);
std::optional<std::string> NormalizeIPv4CIDR(std::string_view entry);
bool IsDomainName(std::string_view entry);

// The servers and domains of a resolv.conf text.
SystemDns ParseResolvConf(std::string_view text);
// The system's resolver configuration, read as described above.
SystemDns ReadSystemDns(const std::string& resolv_conf = "/etc/resolv.conf",
                        const std::string& resolved_conf = "/run/systemd/resolve/resolv.conf");
// Without loopback, fake-IP, unspecified, IPv6 and the tunnel's own servers,
// without "local" and repeats.
SystemDns UsableSystemDns(const SystemDns& raw);

std::vector<std::string> BypassRoutes(bool bypass_lan, std::string_view custom);
// The "local-bypass" option, or nullopt when nothing is bypassed. Stores the
// last usable DNS in `settings`, falls back to it while `connected`, and logs
// one line.
std::optional<Json> LocalBypassOptions(bool bypass_lan, std::string_view custom, bool connected,
                                       const SystemDns& raw_system_dns, Settings& settings);

}  // namespace quarl::app
