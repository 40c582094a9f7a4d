// The core's view of the machine's network interfaces: index, MTU, name,
// hardware address, flags and address prefixes, looked up by name, by exact
// address and by longest matching prefix.
//
//   auto ifc = iface::ResolveInterface("eth0");           // Result<InterfacePtr>
//   auto src = (*ifc)->PickIPv4Addr(dest);                 // Result<netip::Prefix>
//   bool local = iface::IsLocalIp(addr).value_or(false);
//   iface::FlushCache();                                   // after a network change
//
// The table is read from the system at most once per 20 s and shared by all
// callers; a built table is never changed, and records handed out stay valid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::iface {

inline const Error ErrIfaceNotFound = Error::Sentinel("interface not found");
inline const Error ErrAddrNotFound = Error::Sentinel("addr not found");

// The system's interface flags (IFF_* values of net/if.h).
using Flags = uint32_t;

struct Interface {
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  Flags flags = 0;
  std::vector<netip::Prefix> Addresses;

  bool Up() const;
  // The first usable IPv4 (IPv6) prefix: one containing `destination` when
  // given, else the first one that is not link-local; "addr not found" when
  // the interface has none.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
  // Every field: a new address, MTU, hardware address or flag makes a
  // different record.
  friend bool operator==(const Interface&, const Interface&) = default;
};
using InterfacePtr = std::shared_ptr<const Interface>;

Result<InterfacePtr> ResolveInterface(const std::string& name);
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr);
Result<bool> IsLocalIp(const netip::Addr& addr);
Result<std::map<std::string, InterfacePtr>> Interfaces();
// The next lookup rebuilds the table.
void FlushCache();

// What the system reports for one interface. `addr_error` set: its addresses
// could not be read and it is left out. Addresses carry their mask length, or
// -1 for a plain address (full length).
struct SystemInterface {
  int64_t index = 0;
  int64_t mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr{};
  Flags flags = 0;
  std::vector<std::pair<netip::Addr, int>> addrs{};
  bool addr_error = false;
};
using InterfaceSource = std::function<Result<std::vector<SystemInterface>>()>;
// getifaddrs(3) plus SIOCGIFMTU.
Result<std::vector<SystemInterface>> ReadSystemInterfaces();

// Test hooks: replace where interfaces come from (nullptr: the system) and
// the clock that times the 20 s reuse. Both flush the table.
void SetInterfaceSourceForTest(InterfaceSource source);
void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace quarl::iface
