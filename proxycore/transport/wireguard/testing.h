// Two devices back to back over an in-memory network with one fake clock,
// and the small packet builders their tests share.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "proxycore/transport/wireguard/device.h"

namespace quarl::wireguard::testing {

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(v(h[i]) << 4 | v(h[i + 1])));
  return out;
}

inline Key KeyOf(std::string_view hex) {
  Key k{};
  auto b = Unhex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// An IPv4 UDP packet with its header checksum (the UDP checksum left zero,
// which IPv4 allows).
inline std::vector<uint8_t> Udp4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                 std::vector<uint8_t> payload, uint16_t sport = 12345,
                                 uint16_t dport = 53) {
  size_t len = 28 + payload.size();
  std::vector<uint8_t> p(len);
  p[0] = 0x45;
  p[2] = uint8_t(len >> 8);
  p[3] = uint8_t(len);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((len - 20) >> 8);
  p[25] = uint8_t(len - 20);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  return p;
}

struct Datagram {
  netip::AddrPort from, to;
  std::vector<uint8_t> bytes;
  Clock::time_point at{};
};

// One side of the pair: a device, what it delivered, its address.
struct Side {
  netip::AddrPort addr;
  Key priv{}, pub{};
  std::unique_ptr<Device> dev;
  std::vector<std::vector<uint8_t>> delivered;
};

class Pair {
 public:
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  int64_t wall = 1700000000;
  std::deque<Datagram> wire;
  std::vector<Datagram> sent;  // every datagram ever sent, in order
  bool drop_to_b = false, drop_to_a = false;
  Side a, b;

  explicit Pair(int mtu = 1420) {
    Make(a, "10.0.0.1:51001", mtu);
    Make(b, "10.0.0.2:51002", mtu);
  }

  // a knows b at its address and routes 0.0.0.0/0 to it; b routes
  // 172.16.0.2/32 to a and learns a's address from its initiation.
  std::string ConfigA(std::string extra = "") const {
    return "private_key=" + Hex(a.priv) + "\n" + extra + "public_key=" + Hex(b.pub) +
           "\nendpoint=" + b.addr.String() + "\nallowed_ip=0.0.0.0/0\n";
  }
  std::string ConfigB(std::string extra = "") const {
    return "private_key=" + Hex(b.priv) + "\n" + extra + "public_key=" + Hex(a.pub) +
           "\nallowed_ip=172.16.0.2/32\n";
  }
  void Configure(std::string extra_a = "", std::string extra_b = "") {
    ASSERT_TRUE(a.dev->IpcSet(ConfigA(extra_a)).has_value());
    ASSERT_TRUE(b.dev->IpcSet(ConfigB(extra_b)).has_value());
  }

  // Delivers what is on the wire until it is quiet.
  void Pump(int limit = 1000) {
    while (!wire.empty() && limit-- > 0) Step();
  }
  // Delivers the oldest datagram on the wire.
  void Step() {
    Datagram d = std::move(wire.front());
    wire.pop_front();
    Side& to = d.to == a.addr ? a : b;
    to.dev->Receive(d.bytes, d.from);
  }
  void Advance(std::chrono::milliseconds d) {
    now += d;
    wall += std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1;
    a.dev->Tick();
    b.dev->Tick();
    Pump();
  }
  // Moves the clock in steps, ticking both devices at each.
  void Run(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (auto t = 0ms; t < total; t += step) Advance(step);
  }
  // Datagrams `from` sent of `size` bytes (any size when 0).
  std::vector<Datagram> Sent(const Side& from, size_t size = 0) const {
    std::vector<Datagram> out;
    for (auto& d : sent)
      if (d.from == from.addr && (size == 0 || d.bytes.size() == size)) out.push_back(d);
    return out;
  }
  // a sends one UDP packet to b's side of the tunnel; what b delivered.
  bool Ping(std::vector<uint8_t> payload = {1, 2, 3}) {
    size_t before = b.delivered.size();
    a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, payload));
    Pump();
    return b.delivered.size() == before + 1;
  }

 private:
  void Make(Side& s, const char* addr, int mtu) {
    s.addr = *netip::AddrPort::Parse(addr);
    s.priv = GeneratePrivateKey();
    s.pub = PublicKey(s.priv);
    Env env;
    env.send = [this, &s](const netip::AddrPort& to, std::span<const uint8_t> d) {
      Datagram g{s.addr, to, {d.begin(), d.end()}, now};
      sent.push_back(g);
      if ((to == a.addr && drop_to_a) || (to == b.addr && drop_to_b)) return;
      wire.push_back(std::move(g));
    };
    env.deliver = [&s](std::span<const uint8_t> p) { s.delivered.emplace_back(p.begin(), p.end()); };
    env.now = [this] { return now; };
    env.timestamp = [this] { return Tai64n(wall, 0); };
    s.dev = std::make_unique<Device>(std::move(env), mtu);
  }
};

}  // namespace quarl::wireguard::testing
