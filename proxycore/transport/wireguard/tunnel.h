// A WireGuard device at work: its UDP side (the bind) is a packet
// connection toward the peers, read by a task of its own, and a second task
// runs the device's timers. UDP through the tunnel needs no TCP/IP stack:
// `ListenUdp` gives a packet connection on one of the tunnel's local
// addresses whose datagrams become IP packets into the device, and packets
// out of the device to its port come back to it. TCP ends in lwIP (the
// userspace stack's, tunstack::lwip), in an instance of lwIP of the tunnel's
// own: a port of the tunnel's local address is the number of both ends of
// lwIP's own connection between its internal addresses, and segments are
// rewritten between the two views on the way in and out.
//
//   auto t = Tunnel::Make(ex, {.mtu = 1408, .local = prefixes});
//   t->device().IpcSet(text);
//   t->SetConnectAddr(server);         // one peer: every datagram goes there
//   t->Start(bind);
//   auto pc = t->ListenUdp(false);     // 172.16.0.2:<port>
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/transport/wireguard/device.h"

namespace quarl::tunstack::lwip {
class TCPEndpoint;
}

namespace quarl::wireguard {

namespace asio = boost::asio;

class TunnelUdp;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  struct Options {
    int mtu = 1408;
    // The device's crypto workers (0: its default; below 0: none, inline).
    int workers = 0;
    std::vector<netip::Prefix> local;
    std::function<void(std::string_view)> log;
    // A failure of the bind that is not its closing.
    std::function<void(const Error&)> on_error;
  };
  static std::shared_ptr<Tunnel> Make(asio::any_io_executor ex, Options o);
  ~Tunnel();

  Device& device() { return *dev_; }
  // In connect mode every datagram goes to this address, whatever endpoint
  // the device names.
  void SetConnectAddr(std::optional<netip::AddrPort> a);
  // Starts reading `bind` and the timers.
  void Start(net::PacketConnPtr bind);
  void Close();
  bool Started() const { return bind_ != nullptr; }

  // A UDP socket on the first local address of that family, on a port of its
  // own.
  Result<std::shared_ptr<net::PacketConn>> ListenUdp(bool v6);
  // A TCP connection from the local address of the remote's family.
  asio::awaitable<Result<net::ConnPtr>> DialTcp(netip::AddrPort remote,
                                                std::chrono::milliseconds timeout);

 private:
  friend class TunnelUdp;
  Tunnel(asio::any_io_executor ex, Options o);
  void Output(const netip::AddrPort& to, std::span<const uint8_t> d);
  void Deliver(std::span<const uint8_t> packet);
  asio::awaitable<void> ReadLoop(net::PacketConnPtr bind);
  // One datagram from the bind into the device.
  void Receive(std::span<uint8_t> d, const net::Socksaddr& from,
               const std::optional<netip::AddrPort>& connect);
  // The TCP segments the device delivered, into lwIP.
  void FlushInbound();
  // Sends at once on the bind's socket (under mu_): false when it would
  // block, and the message is queued instead.
  bool SendNow(const netip::AddrPort& to, std::span<const uint8_t> d);
  // From the first of a run of lwIP's writes to its end (Uncork), what the
  // device seals for the bind's socket is batched (under mu_ both).
  void Cork();
  void Uncork();
  // Adds a datagram to the batch; false when it does not fit there.
  bool Batch(const netip::AddrPort& to, std::span<const uint8_t> d);
  // Sends the batch, queueing what the socket did not take (under mu_):
  // true when the write task is to be started.
  bool SendBatch();
  void SpawnWriter();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> TimerLoop();
  void Unregister(bool v6, uint16_t port);
  const netip::Prefix* LocalPrefix(bool v6) const;
  // lwIP's segments out, rewritten to the tunnel's view (under lwIP's lock).
  bool StackOutput(std::span<uint8_t> packet);
  // A TCP segment from the tunnel, rewritten to lwIP's view; false when it
  // belongs to no flow of ours.
  bool StackInput(std::span<uint8_t> packet);

  struct Flow {
    netip::AddrPort remote;
    bool open = true;
    Clock::time_point closed{};
  };

  asio::any_io_executor ex_;
  Options opt_;
  std::unique_ptr<Device> dev_;
  net::PacketConnPtr bind_;
  // The bind's socket when it is a system UDP socket: messages leave with a
  // system call from the thread that sealed them, and the read loop takes
  // what is queued behind each datagram in batches. -1 otherwise.
  int fd_ = -1;
  bool fd_v6_ = false;
  // The receive window of TCP through the tunnel (0: lwIP's own), set by
  // the bind's receive buffer.
  std::atomic<uint32_t> tcp_window_{0};
  // A FlushInbound is posted for what the device's workers delivered.
  std::atomic<bool> flush_posted_{false};
  std::mutex mu_;
  std::optional<netip::AddrPort> connect_;
  std::deque<std::pair<netip::AddrPort, std::vector<uint8_t>>> out_;
  bool writing_ = false, closed_ = false;
  // Datagrams to one address sealed during a run of lwIP's writes, sent
  // with one system call (UDP segmentation offload: all `seg` bytes long
  // but the last), or one by one where the system has no such offload.
  bool corked_ = false;
  bool gso_ = true;
  struct {
    netip::AddrPort to;
    std::vector<uint8_t> data;
    size_t seg = 0, count = 0;
    bool full = false;  // a shorter one ended it
  } batch_;
  std::map<std::pair<bool, uint16_t>, std::weak_ptr<TunnelUdp>> udp_;
  uint16_t next_port_ = 0;
  net::EventPtr stop_ = std::make_shared<net::Event>();
  // Packets the device delivered, handled after it returned (lwIP may send
  // at once, and that goes into the device again).
  std::vector<std::vector<uint8_t>> inbound_;
  std::mutex stack_mu_;
  std::shared_ptr<tunstack::lwip::TCPEndpoint> stack_;
  std::map<std::pair<bool, uint16_t>, Flow> flows_;
  uint16_t next_flow_ = 0;
};

}  // namespace quarl::wireguard
