// The packet connection of one TUIC UDP association. Writes turn each UDP
// payload into a Packet command on the association's QUIC connection (a
// datagram, split into fragments in version 5 when it is too large, or a
// unidirectional stream of its own); reads take the Packets the client's
// dispatcher queued for the association (version 5 joins fragments).
//
// The server builds the same connection without an inbox, only to send
// replies; once the client has dissociated, a reply fails.
//
//   auto pc = std::make_shared<tuic::RelayPacketConn>(tuic::RelayPacketConn::Params{...});
//   co_await pc->WriteTo(payload, dest);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/tuic/common/address.h"
#include "proxycore/transport/tuic/v5/defrag.h"

namespace quarl::tuic {

// The Packets the dispatcher hands one association (version-4 packets use
// the version-5 record with one fragment).
using Inbox =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, v5::Packet)>;
inline constexpr size_t kInboxDepth = 512;

class RelayPacketConn final : public net::PacketConn {
 public:
  struct Params {
    int version = 5;
    uint32_t assoc_id = 0;
    quic::QuicConnPtr conn;
    UdpRelayMode mode = UdpRelayMode::kDatagram;
    size_t max_packet_size = 1252;
    std::shared_ptr<Inbox> inbox;  // client side
    // The client's error hook, with the QUIC connection and the result.
    std::function<void(const quic::QuicConnPtr&, const Error&)> on_error;
    std::function<void()> on_close;                 // client side
    std::shared_ptr<std::atomic<bool>> write_closed;  // server side
    std::shared_ptr<void> keep;                     // held while the connection lives
  };
  explicit RelayPacketConn(Params p);
  ~RelayPacketConn() override;

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return p_.conn->GetExecutor(); }

  // The reply form of the server: one Packet of the association, from `from`.
  asio::awaitable<Result<size_t>> Send(std::span<const uint8_t> buf, const Address& from);

 private:
  asio::awaitable<Result<void>> SendEncoded(Bytes b);
  asio::awaitable<Result<size_t>> SendOn(std::span<const uint8_t> buf, const Address& addr);

  Params p_;
  net::Socksaddr local_;
  v5::Defragger defrag_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<int64_t> read_deadline_{0};
};

// The datagram-too-large error with the largest payload taken.
Error DatagramTooLarge(size_t limit);

}  // namespace quarl::tuic
