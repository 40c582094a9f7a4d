#include "proxycore/listener/tun/stack/nat.h"

#include <vector>

namespace quarl::tunstack {

namespace {

constexpr TCPNat::Clock::rep Ticks(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<TCPNat::Clock::duration>(d).count();
}

}  // namespace

std::optional<uint16_t> TCPNat::Lookup(const netip::AddrPort& source,
                                       const netip::AddrPort& destination, Clock::time_point now,
                                       bool syn, std::optional<uint32_t>* time_wait) {
  if (time_wait) time_wait->reset();
  Key k{source, destination};
  FlowShard& fs = FlowShardOf(k);
  std::lock_guard fl(fs.mu);
  if (auto it = fs.ports.find(k); it != fs.ports.end()) {
    const uint16_t port = it->second;
    if (!syn) return port;
    PortShard& ps = PortShardOf(port);
    std::lock_guard pl(ps.mu);
    auto e = ps.entries.find(port);
    if (e == ps.entries.end() || !e->second.released) return port;
    // The old port keeps its session for the grace time, without its key.
    e->second.keyless = true;
    fs.ports.erase(it);
  }
  constexpr uint32_t kPorts = 65536 - kFirstPort;
  for (uint32_t i = 0; i < kPorts; ++i) {
    const uint16_t port = static_cast<uint16_t>(kFirstPort + next_.fetch_add(1) % kPorts);
    PortShard& ps = PortShardOf(port);
    std::lock_guard pl(ps.mu);
    auto [e, fresh] = ps.entries.try_emplace(port);
    if (!fresh) continue;
    e->second.session = {source, destination};
    e->second.last_active = now.time_since_epoch().count();
    fs.ports.emplace(k, port);
    const size_t slot = (port - kFirstPort) / kShards;
    if (slot < ps.fin_end.size() && ps.fin_end[slot] != 0) {
      if (time_wait) *time_wait = static_cast<uint32_t>(ps.fin_end[slot]);
      ps.fin_end[slot] = 0;
    }
    return port;
  }
  return std::nullopt;
}

std::optional<TCPSession> TCPNat::LookupBack(uint16_t port, Clock::time_point now) {
  PortShard& ps = PortShardOf(port);
  std::lock_guard lk(ps.mu);
  auto it = ps.entries.find(port);
  if (it == ps.entries.end()) return std::nullopt;
  Entry& e = it->second;
  if (!e.released) e.last_active = now.time_since_epoch().count();
  return e.session;
}

void TCPNat::ClientFin(uint16_t port, uint32_t end) {
  if (port < kFirstPort) return;
  PortShard& ps = PortShardOf(port);
  std::lock_guard lk(ps.mu);
  const size_t i = (port - kFirstPort) / kShards;
  if (ps.fin_end.size() <= i) ps.fin_end.resize((65536 - kFirstPort) / kShards + 1);
  ps.fin_end[i] = uint64_t{1} << 32 | end;
}

void TCPNat::Release(uint16_t port, Clock::time_point now) {
  PortShard& ps = PortShardOf(port);
  std::lock_guard lk(ps.mu);
  auto it = ps.entries.find(port);
  if (it == ps.entries.end() || it->second.released) return;
  it->second.released = true;
  it->second.released_at = now.time_since_epoch().count();
  ps.released.emplace_back(port, it->second.released_at);
}

void TCPNat::Expire(Clock::time_point now) {
  const Clock::rep t = now.time_since_epoch().count();
  Clock::rep last = last_expire_.load(std::memory_order_relaxed);
  // One caller a second does the work; the others go on at once.
  if (t >= last && t - last < Ticks(std::chrono::seconds(1))) return;
  if (!last_expire_.compare_exchange_strong(last, t)) return;
  const Clock::rep grace = Ticks(kReleaseGrace);
  const Clock::rep idle = Ticks(timeout_);
  auto expired = [&](const Entry& e) {
    return e.released ? t - e.released_at > grace : t - e.last_active > idle;
  };
  struct Victim {
    uint16_t port;
    Key key;
    bool keyless;
  };
  std::vector<Victim> victims;
  for (PortShard& ps : ports_) {
    victims.clear();
    {
      std::lock_guard pl(ps.mu);
      auto add = [&](uint16_t port, const Entry& e) {
        victims.push_back({port, {e.session.Source, e.session.Destination}, e.keyless});
      };
      while (!ps.released.empty() && t - ps.released.front().second > grace) {
        auto [port, at] = ps.released.front();
        ps.released.pop_front();
        // The port may have gone and been handed out again since.
        auto it = ps.entries.find(port);
        if (it != ps.entries.end() && it->second.released && it->second.released_at == at) {
          add(port, it->second);
        }
      }
      for (const auto& [port, e] : ps.entries) {
        if (!e.released && expired(e)) add(port, e);
      }
    }
    // Flow shard first, then the port shard again; what changed meanwhile
    // (refreshed, or the port handed out anew) stays.
    for (const Victim& v : victims) {
      FlowShard* fs = v.keyless ? nullptr : &FlowShardOf(v.key);
      std::unique_lock<std::mutex> fl;
      if (fs) fl = std::unique_lock(fs->mu);
      std::lock_guard pl(ps.mu);
      auto it = ps.entries.find(v.port);
      if (it == ps.entries.end() || !expired(it->second) ||
          it->second.session.Source != v.key.source ||
          it->second.session.Destination != v.key.destination) {
        continue;
      }
      if (fs && !it->second.keyless) {
        if (auto f = fs->ports.find(v.key); f != fs->ports.end() && f->second == v.port) {
          fs->ports.erase(f);
        }
      }
      ps.entries.erase(it);
    }
  }
}

size_t TCPNat::Size() const {
  size_t n = 0;
  for (const PortShard& ps : ports_) {
    std::lock_guard lk(ps.mu);
    n += ps.entries.size();
  }
  return n;
}

}  // namespace quarl::tunstack
