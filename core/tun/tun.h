// Starts the TUN inbound on a descriptor the host opened: the stack by name
// ("gvisor", "system", "mixed", any case; anything else is "system"), the
// interface addresses and the DNS servers to hijack from comma-separated
// lists, auto-detect-interface on, MTU 9000, nothing else configured.
//
//   auto l = coretun::Start(fd, "system", "198.18.0.1/30", "198.18.0.2");
#pragma once

#include <string>

#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/tun/tun.h"

namespace quarl::coretun {

// The settings record Start hands to the TUN inbound; an unparsable address
// is an error.
Result<listener::Tun> Settings(int fd, const std::string& stack, const std::string& address,
                               const std::string& dns);
// The running inbound, or nullptr ("TUN: %v" logged).
tuninbound::ListenerPtr Start(int fd, const std::string& stack, const std::string& address,
                              const std::string& dns);

}  // namespace quarl::coretun
