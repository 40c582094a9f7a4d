// Choosing and building the packet stack of a TUN device by name: the
// system stack (the kernel's TCP through address rewriting), the userspace
// stack ("gvisor": every protocol ends in this process, TCP in lwIP) or the
// mixed stack (TCP and ICMP as the system stack, UDP as the userspace one).
//
//   auto s = tunstack::NewStack("mixed", device, handler, 300s);
//   (*s)->Start();   // the caller starts it
//   (*s)->Close();
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "proxycore/listener/tun/stack/device.h"
#include "proxycore/listener/tun/stack/options.h"

namespace quarl::tunstack {

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<void> Start() = 0;
  // Stops reading, closes listeners and connections; idempotent.
  virtual void Close() = 0;
};

// The stack SelectStack names, built on the device; its errors ("unknown
// stack: ...", the prefixes the system and mixed stacks need) unchanged.
Result<std::unique_ptr<Stack>> NewStack(std::string_view name, std::shared_ptr<Device> device,
                                        std::shared_ptr<Handler> handler,
                                        std::chrono::nanoseconds udp_timeout,
                                        bool include_all_networks = false);

}  // namespace quarl::tunstack
