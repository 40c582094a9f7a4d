// The system stack: TCP read from the TUN device is rewritten so that the
// kernel's own TCP delivers each flow to a listener of this stack on the
// interface address (the NAT table tells the flows apart by source port),
// and that listener's segments are rewritten back; UDP datagrams go to the
// handler one by one with a writer that builds the replies; ICMP echo
// requests are answered locally or relayed (one relay per sender and
// destination pair, kept while in use). Fragmented IPv4 UDP is dropped.
//
//   tunstack::System s(device, handler, 300s);
//   s.Start();   // listeners and the read thread
//   s.Close();   // joins the read thread, closes listeners and relays
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/device.h"
#include "proxycore/listener/tun/stack/nat.h"
#include "proxycore/listener/tun/stack/options.h"

namespace quarl::listener {
class StreamListener;
}

namespace quarl::tunstack {

// Per sender and destination, the handler's answer for its echo flow: a
// relay, or nullptr for local answers. At most 1024 pairs; an entry unused
// for the time-out, or whose relay closed, is asked for again.
class DirectRouteMapping {
 public:
  using Action = std::function<Result<DirectRouteDestinationPtr>()>;
  DirectRouteMapping(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  ~DirectRouteMapping() { Clear(); }
  Result<DirectRouteDestinationPtr> Lookup(const netip::Addr& source, const netip::Addr& destination,
                                           const Action& action,
                                           std::chrono::steady_clock::time_point now =
                                               std::chrono::steady_clock::now());
  void Clear();
  size_t Size();

 private:
  struct Entry {
    DirectRouteDestinationPtr dest;
    std::chrono::steady_clock::time_point used;
  };
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::map<std::pair<netip::Addr, netip::Addr>, Entry> entries_;
};

class System {
 public:
  System(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
         std::chrono::nanoseconds udp_timeout);
  ~System();
  Result<void> Start();
  void Close();

  // Processes one packet read from the device in place, with its offload
  // header (updated for the packet written back: kept for a rewritten TCP
  // segment or super-packet, cleared for a rebuilt reply); true when it is
  // to be written back. Exposed for tests.
  bool Process(std::span<uint8_t> packet, Offload& meta);
  bool Process(std::span<uint8_t> packet) {
    Offload none;
    return Process(packet, none);
  }
  // The read thread's step: reads what queue `fd` holds (at most 256
  // packets), processes it and writes back what is to go back. The number
  // of packets read, or kClosed. Exposed for tests.
  static constexpr size_t kClosed = static_cast<size_t>(-1);
  size_t Pump(int fd) {
    std::vector<uint8_t> buf(ReadBufferSize());
    return Drain(fd, buf);
  }
  uint16_t tcp_port4() const { return tcp_port4_; }
  uint16_t tcp_port6() const { return tcp_port6_; }
  TCPNat& nat() { return *nat_; }
  // Sees every parsed packet first, with its offload header: an answer is
  // the packet's fate (true: written back with the header as left),
  // nothing leaves it to the system stack. The mixed stack takes UDP and
  // local destinations this way. Set before Start.
  using Intercept = std::function<std::optional<bool>(packet::IP&, Offload&)>;
  void SetIntercept(Intercept f) { intercept_ = std::move(f); }
  // Test seam: listener ports without opening listeners.
  void SetPortsForTest(uint16_t p4, uint16_t p6) { tcp_port4_ = p4; tcp_port6_ = p6; }

 private:
  void Loop(int fd);
  size_t ReadBufferSize() const { return device_->max_packet() + 64; }
  size_t Drain(int fd, std::vector<uint8_t>& buf);
  bool ProcessTCP(packet::IP& ip, const Offload& meta);
  void ProcessUDP(packet::IP& ip);
  bool ProcessICMP(packet::IP& ip);
  void Accepted(net::ConnPtr conn);

  std::shared_ptr<Device> device_;
  std::shared_ptr<Handler> handler_;
  Intercept intercept_;
  std::chrono::nanoseconds udp_timeout_;
  uint32_t mtu_;
  std::vector<netip::Prefix> inet4_prefixes_, inet6_prefixes_;
  netip::Addr inet4_, inet4_next_, inet6_, inet6_next_, broadcast_;
  std::vector<netip::Addr> loopback4_, loopback6_;
  uint16_t tcp_port4_ = 0, tcp_port6_ = 0;
  std::shared_ptr<listener::StreamListener> listener4_, listener6_;
  std::shared_ptr<TCPNat> nat_;
  DirectRouteMapping direct_;
  // Accept callbacks reach the stack only until Close. They share the lock:
  // each runs the handler's connection set-up inline (up to its first wait),
  // so an exclusive lock would put every worker's set-up in one line.
  struct Guard {
    std::shared_mutex mu;
    System* self = nullptr;
  };
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  int stop_fd_ = -1;
  std::vector<std::thread> threads_;
};

// Checks the interface prefixes the system stack needs (one more address
// after the interface's own in the first prefix of each family).
Result<void> CheckSystemStackPrefixes(const Options& o);

// Where a connection to `dst` is dialled: an address of the TUN network
// itself stands for the host's own service on loopback (dialled as is, it
// would come back through the device); any other destination is unchanged.
netip::AddrPort HostLoopbackFor(const netip::AddrPort& dst,
                                const std::vector<netip::Prefix>& inet4,
                                const std::vector<netip::Prefix>& inet6);

}  // namespace quarl::tunstack
