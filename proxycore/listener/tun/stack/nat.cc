#include "proxycore/listener/tun/stack/nat.h"

namespace quarl::tunstack {

std::optional<uint16_t> TCPNat::Lookup(const netip::AddrPort& source,
                                       const netip::AddrPort& destination, Clock::time_point now,
                                       bool syn) {
  std::lock_guard lk(mu_);
  Key k{source, destination};
  if (auto it = by_flow_.find(k); it != by_flow_.end()) {
    auto e = by_port_.find(it->second);
    if (!syn || e == by_port_.end() || !e->second.released) return it->second;
    // The old port keeps its session for the grace time, without its key.
    e->second.keyless = true;
    by_flow_.erase(it);
  }
  constexpr uint32_t kPorts = 65536 - kFirstPort;
  for (uint32_t i = 0; i < kPorts; ++i) {
    uint16_t port = static_cast<uint16_t>(next_);
    next_ = next_ == 65535 ? kFirstPort : next_ + 1;
    if (by_port_.contains(port)) continue;
    by_flow_.emplace(k, port);
    by_port_.emplace(port, Entry{{source, destination}, now, false, false});
    return port;
  }
  return std::nullopt;
}

std::optional<TCPSession> TCPNat::LookupBack(uint16_t port, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  if (!it->second.released) it->second.last_active = now;
  return it->second.session;
}

void TCPNat::Release(uint16_t port, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  it->second.released = true;
  it->second.last_active = now;
}

void TCPNat::Expire(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = by_port_.begin(); it != by_port_.end();) {
    const Entry& e = it->second;
    auto limit = e.released ? std::chrono::nanoseconds(kReleaseGrace) : timeout_;
    if (now - e.last_active > limit) {
      if (!e.keyless) by_flow_.erase(Key{e.session.Source, e.session.Destination});
      it = by_port_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TCPNat::Size() const {
  std::lock_guard lk(mu_);
  return by_port_.size();
}

}  // namespace quarl::tunstack
