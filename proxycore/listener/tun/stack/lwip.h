// The userspace TCP of the userspace stack and the fragment reassembly of
// the userspace and mixed stacks, on lwIP (Debian's liblwip, built for a
// system with threads, whose own tcpip thread is never started here).
//
// lwIP keeps its state in globals, so each `Core` is a copy of the library
// of its own (its globals, its lock and a timer thread of ours driving its
// timers): the TUN stacks share one, and a WireGuard tunnel opens its own so
// that one tunnel's traffic never waits for another's lock. Under a core's
// lock the stacks' read threads hand it packets and connections read and
// write. A connection that reaches TIME_WAIT leaves lwIP's pcbs
// at once; for 5 s its endpoint still acknowledges a retransmitted FIN (the
// NAT in front never hands its port to a new connection meanwhile). lwIP
// only accepts segments for its own addresses, so a stack rewrites every
// TCP flow to one of lwIP's internal peer addresses and a NAT port, as the
// system stack does for the kernel, and rewrites lwIP's segments back.
// lwIP's SYN-ACKs announce the interface's MSS (not its built-in 1460
// bytes) and it sends segments of up to the client's announced MSS.
//
//   auto ep = lwip::TCPEndpoint::Open(9000, {.output = ..., .accept = ...});
//   (*ep)->Input(rewritten_syn);        // lwIP answers through `output`
//   auto whole = lwip::Reassemble(fragment);   // the datagram, once complete
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/common/net/read_waiter.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/listener/tun/packet/packet.h"

namespace quarl::tunstack::lwip {

namespace asio = boost::asio;

// An address of lwIP's own (240.0.0.0/4, 100::/64): never a source lwIP
// may see from the device.
bool IsInternal(const netip::Addr& a);

// IPv4 with more-fragments or an offset; IPv6 with a fragment header.
bool IsFragment(const packet::IP& ip);

// Hands one fragment to lwIP's reassembly: the whole packet (IPv6 without
// its fragment header) once the last piece arrived, nothing before or for a
// fragment it refuses. Incomplete datagrams expire after lwIP's reassembly
// time; an IPv6 fragment header must follow the fixed header.
std::optional<std::vector<uint8_t>> Reassemble(std::span<const uint8_t> fragment);

struct ConnState;

// One lwIP instance (see docs/ARCHITECTURE.md, "lwIP instances").
class Core;
// The core the TUN stacks share (and fragment reassembly uses).
std::shared_ptr<Core> SharedCore();
// A core nobody else uses; the shared one when the system cannot load
// another copy of lwIP (logged once). Once the last endpoint and connection
// on it are gone (everything they held in lwIP freed), it waits for the
// next caller.
std::shared_ptr<Core> PrivateCore();
// Whether two cores are distinct lwIP instances (tests).
bool Distinct(const Core& a, const Core& b);
// The private cores in use, and the private copies of lwIP loaded (tests).
size_t PrivateCores();
size_t LoadedCores();

// A TCP connection lwIP accepted. Reading credits the receive window as the
// data is taken (lwIP's segments wait in its own buffers until then, and a
// relay waits for them with WaitReadable, holding no buffer of its own);
// writing waits for room in lwIP's send buffer. Close sends FIN after the
// queued data (a reset when received data was left unread); Abort resets.
class TCPConn final : public net::Conn, public net::ReadWaiter {
 public:
  TCPConn(std::shared_ptr<ConnState> state, netip::AddrPort local, netip::AddrPort remote,
          std::function<void()> on_close);
  ~TCPConn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<void> WaitReadable() override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  void Abort();
  net::Socksaddr LocalAddr() const override { return net::Socksaddr::FromAddrPort(local_); }
  net::Socksaddr RemoteAddr() const override { return net::Socksaddr::FromAddrPort(remote_); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  void Finish();
  // Close under the lwIP lock; false when the connection was closed before.
  bool CloseLocked();
  std::shared_ptr<ConnState> s_;
  netip::AddrPort local_, remote_;
  std::function<void()> on_close_;
  asio::any_io_executor ex_;
  std::shared_ptr<net::PipeDeadline> rd_, wd_;
  std::atomic<bool> finished_{false};
};

// One lwIP interface with a TCP listener per family on internal addresses
// of its own (distinct per endpoint).
class TCPEndpoint {
 public:
  struct Callbacks {
    // An IP packet lwIP sends, from Local(v6):Port(v6) to Peer(v6); called
    // under the lwIP lock, to be changed in place; true sends it on.
    std::function<bool(std::span<uint8_t>)> output;
    // Writes what `output` passed, after the lwIP lock was released (from
    // any thread).
    std::function<void(std::span<const uint8_t>)> write;
    // A connection lwIP accepted from the peer address's port `peer_port`;
    // called without the lock, on the thread that handed in the packet.
    // Nothing keeps it: a connection nobody takes is reset.
    std::function<void(const std::shared_ptr<ConnState>&, uint16_t peer_port, bool v6)> accept;
    // After the last of a run of `write` calls (optional): what they left
    // batched may leave now. Called on the thread that wrote them.
    std::function<void()> flush = {};
  };
  // `window`: the receive window of the connections this endpoint opens
  // (Connect), when the peer scales windows; 0 keeps lwIP's built-in 64
  // KiB, which holds one flow over a path of a few ms to ~100 Mbit/s.
  // Accepted connections keep lwIP's. `core`: the lwIP instance (null: the
  // shared one). `send_buffer`: the send buffer of the connections opened
  // here (0: lwIP's 64 KiB; at most what lwIP queues, TCP_SND_QUEUELEN
  // segments).
  static Result<std::shared_ptr<TCPEndpoint>> Open(uint32_t mtu, Callbacks cb,
                                                   uint32_t window = 0,
                                                   std::shared_ptr<Core> core = nullptr,
                                                   uint32_t send_buffer = 0);
  ~TCPEndpoint();
  // Resets every connection and removes the interface.
  void Close();

  const netip::Addr& Local(bool v6) const { return v6 ? local6_ : local4_; }
  const netip::Addr& Peer(bool v6) const { return v6 ? peer6_ : peer4_; }
  uint16_t Port(bool v6) const { return v6 ? port6_ : port4_; }
  // Hands one IP packet to lwIP.
  void Input(std::span<const uint8_t> packet);
  // Hands several in one pass (one lock, and lwIP's answers to all of them
  // written together).
  void Input(std::span<const std::span<const uint8_t>> packets);
  // Opens a connection of lwIP's own from Local(v6):port to Peer(v6):port
  // (one number for both ends, free on this endpoint; a NAT in front maps it
  // to the real ends) and waits until it is established, refused or
  // `timeout` passed. `local` and `remote` are what the connection reports.
  asio::awaitable<Result<std::shared_ptr<TCPConn>>> Connect(bool v6, uint16_t port,
                                                            netip::AddrPort local,
                                                            netip::AddrPort remote,
                                                            std::chrono::milliseconds timeout,
                                                            std::function<void()> on_close);

  struct Impl;

 private:
  TCPEndpoint() = default;
  // Answers a segment of a connection in TIME_WAIT (true: handled).
  bool AnswerTimeWait(std::span<const uint8_t> packet, size_t tcp);
  // One packet into lwIP, under its lock.
  void InputLocked(std::span<const uint8_t> packet);
  std::unique_ptr<Impl> impl_;
  netip::Addr local4_, peer4_, local6_, peer6_;
  uint16_t port4_ = 0, port6_ = 0;
};

// Resets an accepted connection that will not be served.
void Refuse(const std::shared_ptr<ConnState>& state);

// The lwIP connections alive in this process (tests).
size_t LiveConnections();

}  // namespace quarl::tunstack::lwip
