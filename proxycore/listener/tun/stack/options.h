// The settings the TUN inbound gives its device and packet stack, the route
// ranges an auto-routed device sends through itself, and the errors and
// interfaces that join the device, the stack and the inbound's handler.
//
//   tunstack::Options o;
//   o.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
//   o.AutoRoute = true;
//   auto ranges = tunstack::BuildAutoRouteRanges(o);   // 1.0.0.0/8, 2.0.0.0/7, ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::tunstack {

struct Options {
  std::string Name;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  uint32_t MTU = 9000;
  bool GSO = false;
  // With GSO: whether the kernel may hand over partial checksums and TCP
  // super-packets (TUNSETOFFLOAD). The system and mixed stacks take them;
  // the userspace stack's lwIP does not, so its device keeps the virtio-net
  // framing with the offloads off and the kernel segments and checksums.
  bool Offloads = true;
  bool AutoRoute = false;
  bool StrictRoute = false;
  uint32_t IPRoute2TableIndex = 2022;
  uint32_t IPRoute2RuleIndex = 9000;
  // The routing mark of the core's own sockets; the TUN routes skip it.
  uint32_t RouteMark = 8228;
  std::vector<netip::Addr> Inet4LoopbackAddress;
  std::vector<netip::Addr> Inet6LoopbackAddress;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  int FileDescriptor = 0;
};

// IPv4 ranges (only with auto-route and an IPv4 address), then IPv6 ranges
// (with an IPv6 address): the route addresses plus the networks of the
// interface's own prefixes, or all addresses but the first /8; minus the
// exclusions, as the fewest prefixes, ascending.
Result<std::vector<netip::Prefix>> BuildAutoRouteRanges(const Options& o);

// Fewest prefixes covering `include` without `exclude`, ascending.
std::vector<netip::Prefix> SubtractRanges(const std::vector<netip::Prefix>& include,
                                          const std::vector<netip::Prefix>& exclude);

enum class StackKind { kUserspace, kSystem, kMixed };
// The stack a name selects, compared exactly: "" is the userspace stack
// with includeAllNetworks, else the system stack with GSO, else the mixed
// stack; "gvisor", "system" and "mixed" name theirs ("system" and "mixed"
// are refused with includeAllNetworks); anything else is
// "unknown stack: <name>".
Result<StackKind> SelectStack(std::string_view name, bool include_all_networks, bool gso);

// Route decisions a handler may answer for an ICMP echo flow.
inline const Error ErrDropByRule = Error::Sentinel("drop by rule");
inline const Error ErrResetByRule = Error::Sentinel("reset by rule");

// Writes one complete IP packet into the device (echo replies).
using PacketWriter = std::function<Result<void>(std::span<const uint8_t>)>;

// Where the echo requests of one source and destination pair go.
class DirectRouteDestination {
 public:
  virtual ~DirectRouteDestination() = default;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Sends one echo request (a complete IP packet).
  virtual Result<void> WritePacket(std::span<const uint8_t> packet) = 0;
};
using DirectRouteDestinationPtr = std::shared_ptr<DirectRouteDestination>;

// What the stack hands its traffic to. Calls come from the stack's read
// thread (NewPacket, PrepareConnection) and accept loops (NewConnection);
// none may block.
class Handler {
 public:
  virtual ~Handler() = default;
  // One accepted TCP connection, source and (requested) destination; its
  // Close ends the flow. An error refuses it (the userspace stack resets
  // the client).
  virtual Result<void> NewConnection(net::ConnPtr conn, netip::AddrPort source,
                                     netip::AddrPort destination) = 0;
  // One UDP datagram; `writer` writes replies for this flow into the device.
  virtual void NewPacket(std::vector<uint8_t> data, netip::AddrPort source,
                         netip::AddrPort destination, net::PacketConnPtr writer) = 0;
  // An ICMP echo flow: a destination to relay through, nullptr to answer
  // locally, or an error (ErrDropByRule, ErrResetByRule, or a relay that
  // could not open: refused as unreachable).
  virtual Result<DirectRouteDestinationPtr> PrepareConnection(netip::Addr source,
                                                              netip::Addr destination,
                                                              PacketWriter writer,
                                                              std::chrono::nanoseconds timeout) = 0;
};

}  // namespace quarl::tunstack
