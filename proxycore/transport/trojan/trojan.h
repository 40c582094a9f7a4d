// Trojan on the wire: the key derived from a password, the request header a
// client writes first on a stream, and UDP datagrams framed inside that
// stream.
//
//   auto key = trojan::Key(password);                               // 56 hex bytes
//   co_await trojan::WriteHeader(*tls, trojan::kCommandTCP, addr, key);
//   auto pc = trojan::NewPacketConn(tls);                           // after kCommandUDP
//   co_await pc->WriteTo(payload, net::Socksaddr::Parse("1.2.3.4:53").value());
//
// A datagram travels as: SOCKS5 address, 2-byte big-endian length, CR LF,
// payload. Writers send at most 8192 payload bytes per frame (a longer
// datagram leaves as several frames); ReadFrom refuses longer frames,
// WaitReadFrom takes up to its 16384-byte buffer.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"

namespace quarl::trojan {

namespace asio = boost::asio;

inline constexpr size_t kKeyLength = 56;
using KeyBytes = std::array<uint8_t, kKeyLength>;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 0x7f;

// The largest datagram payload a frame carries.
inline constexpr size_t kMaxPacketSize = 8192;

// Lowercase hex of the SHA-224 digest of the password's bytes.
KeyBytes Key(std::string_view password);

// key, CR LF, command, address (SOCKS5 form), CR LF, in one write.
asio::awaitable<Result<void>> WriteHeader(net::Conn& w, uint8_t command,
                                          std::span<const uint8_t> socks_addr, const KeyBytes& key);

// One frame per write: a payload over kMaxPacketSize is cut into pieces of
// kMaxPacketSize (the last shorter), each its own frame to the same address,
// so the peer receives it as that many datagrams. Returns the payload length;
// a failed write returns its error, with the frames before it already sent.
asio::awaitable<Result<size_t>> WritePacket(net::Conn& w, std::span<const uint8_t> socks_addr,
                                            std::span<const uint8_t> payload);

struct ReadResult {
  net::Socksaddr from;
  size_t n = 0;       // payload bytes placed in the buffer
  size_t remain = 0;  // payload bytes of the frame still unread on the stream
};

// One frame's header and as much of its payload as fits `buf`.
asio::awaitable<Result<ReadResult>> ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// Datagrams over a stream that carried a kCommandUDP header. ReadFrom
// returns one datagram per call, cut to the caller's buffer (the rest of the
// frame is consumed). One task reads at a time; every frame goes out in one
// write of the stream, so writers need no lock.
class PacketConn final : public net::EnhancePacketConn {
 public:
  explicit PacketConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return stream_->Close(); }
  net::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return stream_->GetExecutor(); }
  const net::ConnPtr& stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
};

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream);

}  // namespace quarl::trojan
