// The TCP NAT table of the system stack: every TCP flow read from the TUN
// device is rewritten to a connection from one fixed address to the stack's
// own listener, told apart by the source port handed out here (the NAT
// port). Flows are keyed by client address and destination together, so a
// client port the kernel reuses for another destination gets a port of its
// own; ports still in use are skipped when the counter wraps.
//
//   TCPNat nat(300s);
//   auto port = nat.Lookup(client, destination);   // 10000, 10001, ...
//   auto s = nat.LookupBack(*port);                // the flow, refreshed
//   nat.Release(*port);                            // connection ended
//   nat.Expire(now);                               // idle and released flows go
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proxycore/common/netip/netip.h"

namespace quarl::tunstack {

struct TCPSession {
  netip::AddrPort Source;
  netip::AddrPort Destination;
};

class TCPNat {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint16_t kFirstPort = 10000;
  // How long a released flow keeps its port, so that the last segments of
  // its close still find it.
  static constexpr std::chrono::seconds kReleaseGrace{5};

  explicit TCPNat(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  // The flow's NAT port, allocating one for a new flow; nothing when every
  // port is taken. `syn`: the packet opens a connection; a flow whose
  // connection already ended then gets a new port (clients reuse a source
  // port for the same destination at once, while the old port still lingers
  // at the listener).
  std::optional<uint16_t> Lookup(const netip::AddrPort& source, const netip::AddrPort& destination,
                                 Clock::time_point now = Clock::now(), bool syn = false);
  // The flow of a NAT port; refreshes its age.
  std::optional<TCPSession> LookupBack(uint16_t port, Clock::time_point now = Clock::now());
  // The connection of the port ended: it is dropped after the grace time.
  void Release(uint16_t port, Clock::time_point now = Clock::now());
  // Drops flows idle for longer than the time-out and released flows past
  // their grace time.
  void Expire(Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  struct Key {
    netip::AddrPort source, destination;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<netip::AddrPort>()(k.source) * 31 ^ std::hash<netip::AddrPort>()(k.destination);
    }
  };
  struct Entry {
    TCPSession session;
    Clock::time_point last_active;
    bool released = false;
    bool keyless = false;  // a newer connection of the flow took the key
  };

  const std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  uint32_t next_ = kFirstPort;
  std::unordered_map<Key, uint16_t, KeyHash> by_flow_;
  std::unordered_map<uint16_t, Entry> by_port_;
};

}  // namespace quarl::tunstack
