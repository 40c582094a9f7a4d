// The mixed stack: the system stack (TCP through the kernel, ICMP echo)
// with the userspace stack's UDP (fragments reassembled, replies as
// forwarder.h builds them); packets to the broadcast address or to no global
// unicast address are written back instead of dropped. On a device with
// `gso`, TCP super-packets take the system stack's rewrite with their
// offload kept; a UDP datagram's partial checksum is completed before it is
// handed over, and replies go with a zero header.
//
//   tunstack::Mixed s(device, handler, 300s);
//   s.Start();   // the system stack's listeners and read threads
#pragma once

#include <chrono>
#include <memory>

#include "proxycore/listener/tun/stack/forwarder.h"
#include "proxycore/listener/tun/stack/stack.h"
#include "proxycore/listener/tun/stack/system.h"

namespace quarl::tunstack {

class Mixed final : public Stack {
 public:
  Mixed(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
        std::chrono::nanoseconds udp_timeout);
  Result<void> Start() override { return system_.Start(); }
  void Close() override { system_.Close(); }
  System& system() { return system_; }
  bool Process(std::span<uint8_t> packet, Offload& meta) { return system_.Process(packet, meta); }
  bool Process(std::span<uint8_t> packet) { return system_.Process(packet); }

 private:
  std::optional<bool> Intercept(packet::IP& ip, Offload& meta);
  void HandleUDP(packet::IP& ip, Offload& meta);

  System system_;
  UDPForwarder udp_;
  netip::Addr broadcast_;
};

}  // namespace quarl::tunstack
