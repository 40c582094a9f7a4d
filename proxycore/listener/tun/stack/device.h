// The Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI: one bare IP
// packet per read or write) with its addresses, MTU and, with auto-route,
// its routes and policy rules:
//
//   table T (iproute2-table-index): the route ranges through the device;
//   rule R:   lookup main suppress_prefixlength 0  (more specific routes
//             of the main table, such as the LAN, win; not with strict-route)
//   rule R+1: not fwmark M lookup T  (the core's own sockets carry mark M
//             and keep the main table)
//
// Closing the descriptor removes the device with its addresses and routes;
// Close removes the rules. A handed-in descriptor is taken only when
// TUNGETIFF shows a TUN device, and nothing is configured on it.
//
//   auto d = tunstack::Device::Open(options);
//   d->Write(packet);   // any thread
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/netlink/netlink.h"
#include "proxycore/listener/tun/stack/options.h"

namespace quarl::tunstack {

class Device {
 public:
  static Result<std::shared_ptr<Device>> Open(const Options& o);
  // Adopts any packet descriptor unchecked and unconfigured (an in-memory
  // device such as a SOCK_SEQPACKET pair in tests).
  static std::shared_ptr<Device> Adopt(const Options& o, int fd);
  ~Device();

  int fd() const { return fd_; }
  // Every queue's descriptor (a device this process opened has several,
  // IFF_MULTI_QUEUE; the kernel spreads flows over them); the first is fd().
  const std::vector<int>& queues() const { return queues_; }
  const std::string& name() const { return name_; }
  const Options& options() const { return options_; }
  // Writes one packet; safe from any thread. A full queue drops it.
  Result<void> Write(std::span<const uint8_t> packet);
  // Removes the rules and closes the descriptor (the device goes with it).
  void Close();

 private:
  Device() = default;
  Result<void> Configure();
  Result<void> InstallRoutes();
  void RemoveRules();

  Options options_;
  int fd_ = -1;
  std::vector<int> queues_;
  int index_ = 0;
  std::string name_;
  std::mutex mu_;
  std::shared_mutex fd_mu_;
  std::vector<netlink::Rule> rules_;
};

// Whether the descriptor is a TUN device; its name when it is.
Result<std::string> TunName(int fd);

}  // namespace quarl::tunstack
