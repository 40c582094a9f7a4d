// Snell on the wire, client side: the key derivation of its AEAD stream, the
// request headers, the server's reply, UDP packets inside the stream, the
// end-of-upload marker, and (protocol version 2) a pool that reuses server
// connections for later requests.
//
//   auto cipher = snell::NewCipher(psk, version);          // Argon2id per salt
//   auto s = snell::NewSnell(shadowaead::NewConn(tcp, *cipher));
//   co_await snell::WriteHeader(*s, "example.com", 443, version);
//   co_await s->Read(buf);      // the reply first, then the server's data
//
// A response ends with the server's zero-length chunk, which reads as end of
// stream; the client's end of upload (CloseWrite) sends its own. One header
// or packet goes out in one write, and so in one chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

namespace quarl::snell {

namespace asio = boost::asio;

inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // connect on a reusable connection
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyError = 2;

// The largest UDP packet (marker, address and payload) one chunk carries:
// the server reads one chunk as one packet.
inline constexpr size_t kMaxPacketSize = shadowaead::kPayloadSizeMask;
// The buffer a packet from the server is read into.
inline constexpr size_t kPacketBufferSize = 16384;

inline const Error ErrUnsupportedUDPVersion = Error::Sentinel("unsupport UDP version");
inline const Error ErrCommandNotSupport = Error::Sentinel("command not support");
inline const Error ErrInsufficientUDPLength = Error::Sentinel("insufficient UDP length");
inline const Error ErrIPVersionInvalid = Error::Sentinel("ip version invalid");

// The AEAD stream's cipher: each direction's key is Argon2id (3 passes,
// 8 KiB, 1 lane) of the pre-shared key and the 16-byte salt, cut to 32 bytes
// of ChaCha20-Poly1305 for version 1 and to 16 bytes of AES-128-GCM for 2
// and 3.
shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// The client stream of one request at a time over the AEAD stream.
//
// Its wrapped stream is not offered as `Upstream`: a half-close further in
// would end a connection the pool may still reuse; CloseWrite sends the
// end-of-upload marker instead.
class Snell final : public net::WrapperConn, public std::enable_shared_from_this<Snell> {
 public:
  explicit Snell(net::ConnPtr stream);

  // The reply on a request's first read ("server reported code: %d,
  // message: %s", "command not support"), then data. The server's end
  // marker reads as ErrEOF; a marker in place of the reply is ErrZeroChunk.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends the end-of-upload marker in the background (once per request).
  Result<void> CloseWrite() override;
  net::Conn* Upstream() const override { return nullptr; }

  // Sends the end-of-upload marker once per request; later callers wait for
  // the first one's outcome.
  asio::awaitable<Result<void>> HalfClose();

  // Starts a new request on this connection: no reply read, no marker
  // either way.
  void BeginRequest();
  // The request's reply was read.
  bool ReplyRead() const { return reply_.load(); }
  // The server's end marker of the current request was read.
  bool EndRead() const { return end_.load(); }
  // A read or write failed somewhere: the stream's framing may be lost.
  bool Broken() const { return broken_.load(); }
  const net::ConnPtr& stream() const { return inner_; }

 private:
  std::atomic<bool> reply_{false};
  std::atomic<bool> end_{false};
  std::atomic<bool> broken_{false};
  // End-of-upload marker: 0 not sent, 1 sending, 2 sent, 3 failed.
  std::atomic<int> marker_{0};
  net::EventPtr marker_done_ = std::make_shared<net::Event>();
};
using SnellPtr = std::shared_ptr<Snell>;

inline SnellPtr NewSnell(net::ConnPtr stream) { return std::make_shared<Snell>(std::move(stream)); }

// 1, command (5 for version 2, else 1), 0, host length, host, big-endian
// port, in one write. A host over 255 bytes is refused before anything is
// written.
asio::awaitable<Result<void>> WriteHeader(net::Conn& c, std::string_view host, uint16_t port,
                                          int version);
// 1, 6, 0 in one write; versions below 3 fail with "unsupport UDP version".
asio::awaitable<Result<void>> WriteUDPHeader(net::Conn& c, int version);

// The end-of-upload marker: an empty chunk.
asio::awaitable<Result<void>> HalfClose(net::Conn& c);

// Packets of 1, the address (IPv4 0,4,a4,port; IPv6 0,6,a16,port; a name
// L,name,port), payload, one write each. A packet never exceeds
// kMaxPacketSize: a longer payload is cut into as many packets to the same
// address as it takes, in order. A name over 255 bytes or an invalid address
// is refused and nothing is written. Returns the payload length; a failed
// write returns its error, with the packets before it already sent.
asio::awaitable<Result<size_t>> WritePacket(net::Conn& c, const net::Socksaddr& to,
                                            std::span<const uint8_t> payload);

struct ReadResult {
  net::Socksaddr from;
  size_t n = 0;
};
// One packet from one read of the stream: family 4 or 6, source address,
// big-endian port, payload (copied into `buf`, cut to its size).
asio::awaitable<Result<ReadResult>> ReadPacket(net::Conn& c, std::span<uint8_t> buf);
// The same, from a packet already read.
Result<ReadResult> ParsePacket(std::span<const uint8_t> pkt, std::span<uint8_t> buf);

// A lock coroutines wait for, one holder at a time.
class AsyncMutex {
 public:
  asio::awaitable<void> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<net::EventPtr> waiters_;
};

// The UDP association over a Snell stream that carried the UDP header.
// Writers are serialised among themselves and readers among themselves.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return s_->Close(); }
  net::Socksaddr LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  SnellPtr s_;
  AsyncMutex r_mu_, w_mu_;
};
std::shared_ptr<PacketConn> NewPacketConn(SnellPtr s);

}  // namespace quarl::snell
