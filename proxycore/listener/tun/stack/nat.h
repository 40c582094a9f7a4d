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
//
// A port handed out again may still name a TIME_WAIT socket at the
// listener: the kernel keeps one for a minute whenever the listener's side
// sent its FIN first (a server that closes after its answer), and a new
// flow's SYN on that port would meet it (answered with the old
// connection's ACK, the SYN retried). So the table keeps, per port, where
// the client's FIN of the port's last flow ended (ClientFin), and Lookup
// hands that back with a new flow's port: a reset there ends the TIME_WAIT
// socket before the SYN reaches it.
//
// The table is split in shards by flow and by port, each with its own short
// lock, so the read threads and the accepting workers seldom meet: a packet
// of a known flow locks one flow shard (and, for a SYN, one port shard). A
// flow shard is always locked before a port shard. Released flows wait in
// release order, so their expiry costs only the flows that go; idle flows
// are looked for at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <mutex>
#include <array>
#include <unordered_map>
#include <vector>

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
  // `time_wait`, when given: set, for a port handed out here whose
  // previous flow's client sent a FIN, to the sequence number after that
  // FIN (what a TIME_WAIT socket of that flow expects next); else cleared.
  std::optional<uint16_t> Lookup(const netip::AddrPort& source, const netip::AddrPort& destination,
                                 Clock::time_point now = Clock::now(), bool syn = false,
                                 std::optional<uint32_t>* time_wait = nullptr);
  // The client's FIN on `port` ended at sequence number `end` (its
  // sequence number plus its payload plus one).
  void ClientFin(uint16_t port, uint32_t end);
  // The flow of a NAT port; refreshes its age.
  std::optional<TCPSession> LookupBack(uint16_t port, Clock::time_point now = Clock::now());
  // The connection of the port ended: it is dropped after the grace time.
  void Release(uint16_t port, Clock::time_point now = Clock::now());
  // Drops flows idle for longer than the time-out and released flows past
  // their grace time; at most once a second (later calls within the second
  // return at once), so every read thread may call it.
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
    Clock::rep last_active = 0;
    bool released = false;
    bool keyless = false;  // a newer connection of the flow took the key
    Clock::rep released_at = 0;
  };
  static constexpr size_t kShards = 16;
  struct FlowShard {
    std::mutex mu;
    std::unordered_map<Key, uint16_t, KeyHash> ports;
  };
  struct PortShard {
    mutable std::mutex mu;
    std::unordered_map<uint16_t, Entry> entries;
    // Released ports in release order, with their release time.
    std::deque<std::pair<uint16_t, Clock::rep>> released;
    // Per port of the shard (index (port - kFirstPort) / kShards): where the
    // last flow's client FIN ended, with bit 32 set; 0 for none.
    std::vector<uint64_t> fin_end;
  };
  FlowShard& FlowShardOf(const Key& k) {
    return flows_[(KeyHash()(k) * 0x9E3779B97F4A7C15ull) >> 60];
  }
  PortShard& PortShardOf(uint16_t port) { return ports_[port % kShards]; }

  const std::chrono::nanoseconds timeout_;
  // Candidates for the next port, counted from kFirstPort.
  std::atomic<uint32_t> next_{0};
  std::array<FlowShard, kShards> flows_;
  std::array<PortShard, kShards> ports_;
  std::atomic<Clock::rep> last_expire_{0};
};

}  // namespace quarl::tunstack
