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
// Close removes the rules. Installing the routes and closing flush the
// system resolver's cache (FlushDNSCache). A handed-in descriptor is taken only when
// TUNGETIFF shows a TUN device, and nothing is configured on it.
//
// With `gso` the device is opened with IFF_VNET_HDR and TUNSETOFFLOAD (CSUM,
// TSO4, TSO6): every packet on the descriptor is preceded by a virtio-net
// header (`Offload`), the kernel hands over TCP super-packets of up to 64 KiB
// with their segment size and a partial checksum, and takes them back the
// same way. Read parses the header off; Write of a plain packet puts a zero
// header in front (full checksums, nothing to segment). With `Offloads`
// false (the userspace stack) the header stays but the offloads are off:
// the kernel hands over whole checksums and segments only. A stack that checks
// transport checksums itself completes a partial one first
// (packet::CompleteChecksum at csum_start, csum_offset); one that rewrites
// addresses keeps it partial (packet::IP::RewriteTCP) and writes the packet
// back with its header.
//
//   auto d = tunstack::Device::Open(options);
//   d->Write(packet);                       // any thread
//   Offload meta;
//   auto n = d->Read(d->fd(), buf, meta);   // the queue's reader
//   d->Write(d->fd(), buf.first(*n), meta); // back with its offload
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/netlink/netlink.h"
#include "proxycore/listener/tun/stack/options.h"

namespace quarl::tunstack {

// The virtio-net header of a packet on a device with `gso` (struct
// virtio_net_hdr, in host byte order). All zero: a plain packet whose
// checksums are complete.
struct Offload {
  static constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTCPv4 = 1;
  static constexpr uint8_t kGsoUDP = 3;
  static constexpr uint8_t kGsoTCPv6 = 4;
  static constexpr uint8_t kGsoECN = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  // Payload bytes per segment of a super-packet.
  uint16_t gso_size = 0;
  // With kNeedsCsum the transport checksum is not complete: the field at
  // csum_start + csum_offset holds the pseudo-header sum (uncomplemented),
  // and the checksum over the bytes from csum_start is still to be added.
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  bool partial() const { return (flags & kNeedsCsum) != 0; }
  bool segmented() const { return (gso_type & ~kGsoECN) != kGsoNone; }
  friend bool operator==(const Offload&, const Offload&) = default;
};
static_assert(sizeof(Offload) == 10, "the layout of struct virtio_net_hdr");

class Device {
 public:
  static Result<std::shared_ptr<Device>> Open(const Options& o);
  // Adopts any packet descriptor unchecked and unconfigured (an in-memory
  // device such as a SOCK_SEQPACKET pair in tests); with `o.GSO` its packets
  // carry Offload headers.
  static std::shared_ptr<Device> Adopt(const Options& o, int fd);
  ~Device();

  int fd() const { return fd_; }
  // Every queue's descriptor (a device this process opened has several,
  // IFF_MULTI_QUEUE; the kernel spreads flows over them); the first is fd().
  const std::vector<int>& queues() const { return queues_; }
  const std::string& name() const { return name_; }
  const Options& options() const { return options_; }
  // Whether every packet on the descriptors carries an Offload header (a
  // device opened with `gso`; a handed-in one opened with IFF_VNET_HDR).
  bool vnet() const { return vnet_; }
  // The largest packet a read can return: a super-packet with offloads on,
  // else the MTU.
  size_t max_packet() const { return offload_ ? 65536 : options_.MTU; }
  // Writes one plain packet (complete checksums); safe from any thread. A
  // flow's packets all go on one queue, by a hash of its addresses and
  // ports (the kernel then reads the flow into that queue). A full queue
  // drops it.
  Result<void> Write(std::span<const uint8_t> packet);
  // Reads one packet of queue `fd` into `buf`, its header into `meta` (all
  // zero without vnet). Returns the packet's length; the error carries the
  // errno (EAGAIN: nothing queued). Only the queue's reader calls it, while
  // the device is open.
  Result<size_t> Read(int fd, std::span<uint8_t> buf, Offload& meta);
  // Writes one packet on queue `fd` with its header (`meta` is dropped
  // without vnet). The reader of `fd` calls it, while the device is open.
  Result<void> Write(int fd, std::span<const uint8_t> packet, const Offload& meta);
  // Removes the rules and closes the descriptor (the device goes with it);
  // the first close of an opened device flushes the system's DNS cache.
  void Close();

 private:
  Device() = default;
  Result<void> Configure();
  Result<void> InstallRoutes();
  void RemoveRules();

  Options options_;
  bool vnet_ = false;
  // The kernel may hand over partial checksums and super-packets.
  bool offload_ = false;
  int fd_ = -1;
  bool flush_on_close_ = false;  // opened (not adopted) and configured
  std::vector<int> queues_;
  int index_ = 0;
  std::string name_;
  std::mutex mu_;
  std::shared_mutex fd_mu_;
  std::vector<netlink::Rule> rules_;
};

// Whether the descriptor is a TUN device; its name when it is.
Result<std::string> TunName(int fd);

// Ends a stack's packet loops: wakes them through `stop_fd` (the eventfd
// they poll beside the device), joins `threads` and closes `stop_fd`, which
// is left at -1. Safe when nothing was started.
void StopPacketLoops(int& stop_fd, std::vector<std::thread>& threads);

}  // namespace quarl::tunstack
