// Packet connections that lend their own read buffers.
//
// `WaitReadFrom` hands out one datagram in a pooled buffer together with the
// operation that gives the buffer back, so hot UDP paths copy nothing:
//
//   net::EnhancePacketConnPtr pc = net::NewEnhancePacketConn(inner);
//   auto r = co_await pc->WaitReadFrom();
//   if (!r) co_return Unexpected(r.error());
//   Forward(r->data, r->from);
//   if (r->put) r->put();                 // exactly once, after using data
//
// Decorators: `NewRefPacketConn` keeps an owner alive as long as the wrapper
// lives; `NewThreadSafePacketConn` serialises writes from several tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/pipe_deadline.h"

namespace quarl::net {

// The size of every pooled datagram buffer; longer datagrams are cut to it.
inline constexpr size_t kPacketBufferSize = 16384;

// One datagram lent by the connection. `data` stays valid until `put` runs;
// a caller given a `put` calls it exactly once. No data means no `put`.
struct WaitReadResult {
  std::span<const uint8_t> data;
  std::function<void()> put;
  Socksaddr from;
};

class EnhancePacketConn : public PacketConn {
 public:
  // One datagram. An empty datagram is no end of stream: no data, no `put`,
  // the sender's address and no error.
  virtual asio::awaitable<Result<WaitReadResult>> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// A system UDP socket read with recvmsg(2) into pooled buffers, with native
// deadlines. Close wakes pending operations with ErrClosed.
class EnhanceUDPConn final : public EnhancePacketConn,
                             public std::enable_shared_from_this<EnhanceUDPConn> {
 public:
  explicit EnhanceUDPConn(asio::ip::udp::socket sock);
  ~EnhanceUDPConn() override;

  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override;
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const Socksaddr& to) override;
  Result<void> Close() override;
  Socksaddr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::ip::udp::socket& Socket() { return sock_; }

 private:
  // Waits until the socket is readable (or the deadline/close ends the wait).
  asio::awaitable<Result<void>> WaitReadable();

  asio::ip::udp::socket sock_;
  asio::any_io_executor ex_;
  int fd_;
  Socksaddr local_;
  std::atomic<bool> closed_{false};
  PipeDeadline read_deadline_, write_deadline_;
};

// Builds the source address of a received datagram: IPv6 senders carry their
// scope index as a decimal zone (empty for index 0).
Socksaddr SocksaddrFromSockaddr(const void* sa, size_t len);

EnhancePacketConnPtr NewEnhanceUDPConn(asio::ip::udp::socket sock);

// The connection itself when it already lends buffers; otherwise a wrapper
// that reads each datagram into a pooled 16384-byte buffer.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Holds `owner` for as long as the returned wrapper lives (Close included).
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> owner);

// Writes run one at a time; reads, deadlines and Close take no lock.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace quarl::net
