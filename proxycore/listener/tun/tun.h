// The TUN inbound: turns the `tun` settings record into a running TUN
// device whose TCP connections, UDP datagrams and pings become flows of the
// routing engine. DNS sent to a hijacked address (any address on port 53
// with "any:53") is answered by the core's own DNS service, so fake-IP and
// domain rules work for every program. With auto-route the core's own
// sockets carry a routing mark that the device's policy rules skip.
//
//   auto l = tuninbound::New(tunnel, {}, settings);   // device, routes, stack
//   (*l)->Address();   // "utun0([198.18.0.1/30],[]), mtu: 9000, ..."
//   (*l)->Close();     // stack, device, rules and hooks go
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/error/error.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/tun/stack/monitor.h"

namespace quarl::tuninbound {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<void> Close() = 0;
  // Re-installs the process-wide hooks after a reload with unchanged
  // settings.
  virtual void OnReload() = 0;
  virtual listener::Tun Config() const = 0;
  virtual std::string Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                        listener::Tun options);

// The TUN library's view of the core's interface table (shared, stateless).
tunstack::InterfaceFinderPtr DefaultInterfaceFinder();
// What `auto-detect-interface` installs as the dialer's finder: for each
// destination the interface of the kernel's route to it (as the core's
// marked sockets see it), else of the interface table's address lookup,
// else the monitor's default interface; never `tun_name`, and
// "<invalid>" when nothing is left, so the bind fails instead of looping
// back into the device.
dialer::InterfaceFinderPtr NewDialerInterfaceFinder(
    std::string tun_name, std::shared_ptr<tunstack::DefaultInterfaceMonitor> monitor);

// "utun" and a number of at most 16 bits.
bool CheckTunName(std::string_view name);
// The first "utunN" not present on the system.
std::string CalculateInterfaceName();

template <typename T>
struct Range {
  T Start = 0;
  T End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
// "start:end" texts, numbers in Go's literal forms; a 16-bit range keeps
// the low 16 bits.
Result<std::vector<Range<uint32_t>>> ParseRange32(std::vector<Range<uint32_t>> ranges,
                                                  const std::vector<std::string>& texts);
Result<std::vector<Range<uint16_t>>> ParseRange16(std::vector<Range<uint16_t>> ranges,
                                                  const std::vector<std::string>& texts);

// The hijack list of `dns-hijack` entries ("udp://any:53", "1.1.1.1:53").
Result<std::vector<netip::AddrPort>> ParseDNSHijack(const std::vector<std::string>& entries);
// Whether a destination is answered by the core's DNS service.
bool ShouldHijackDns(const std::vector<netip::AddrPort>& hijack, const netip::AddrPort& dst);

}  // namespace quarl::tuninbound
