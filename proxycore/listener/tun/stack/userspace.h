// The userspace stack: every flow read from the TUN device ends in this
// process. TCP goes to lwIP (lwip.h) through the system stack's kind of
// address rewriting (a NAT port per flow) and lwIP's segments are rewritten
// back; connections to a configured loopback address are reflected to the
// host; UDP and ICMP echo are ours (forwarder.h). Fragments are reassembled
// first. Packets to the broadcast address or to no global unicast address
// are written back untouched. On a device with `gso` the packets carry
// virtio-net headers but the offloads are off (Options::Offloads): a partial
// checksum (a handed-in descriptor's) is completed before lwIP, which checks
// checksums, sees the packet; a TCP super-packet, which only a handed-in
// descriptor whose offloads could not be turned off sends, is dropped with a
// warning. What lwIP sends goes with a zero header.
//
//   tunstack::Userspace s(device, handler, 300s);
//   s.Start();   // lwIP interface and listeners, the read threads
//   s.Close();
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "proxycore/listener/tun/stack/forwarder.h"
#include "proxycore/listener/tun/stack/lwip.h"
#include "proxycore/listener/tun/stack/nat.h"
#include "proxycore/listener/tun/stack/stack.h"

namespace quarl::tunstack {

class Userspace final : public Stack {
 public:
  Userspace(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
            std::chrono::nanoseconds udp_timeout);
  ~Userspace() override;
  Result<void> Start() override;
  void Close() override;

  // The lwIP side without read threads (Start does both). Tests.
  Result<void> Open();
  // Processes one packet read from the device in place, with its offload
  // header (a partial checksum is completed first; cleared for what goes
  // back rewritten, kept for a packet turned back untouched); true when it
  // is to be written back. Exposed for tests.
  bool Process(std::span<uint8_t> packet, Offload& meta);
  bool Process(std::span<uint8_t> packet) {
    Offload none;
    return Process(packet, none);
  }
  TCPNat& nat() { return *nat_; }

 private:
  void Loop(int fd);
  bool Handle(packet::IP& ip);
  bool ProcessTCP(packet::IP& ip);
  bool Output(std::span<uint8_t> packet);
  void Accept(const std::shared_ptr<lwip::ConnState>& state, uint16_t port);

  std::shared_ptr<Device> device_;
  std::shared_ptr<Handler> handler_;
  std::vector<netip::Prefix> inet4_prefixes_, inet6_prefixes_;
  netip::Addr broadcast_;
  std::vector<netip::Addr> loopback4_, loopback6_;
  std::shared_ptr<TCPNat> nat_;
  UDPForwarder udp_;
  ICMPForwarder icmp_;
  std::shared_ptr<lwip::TCPEndpoint> tcp_;
  int stop_fd_ = -1;
  std::vector<std::thread> threads_;
};

}  // namespace quarl::tunstack
