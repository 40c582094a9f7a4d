// XUDP: full-cone UDP as one Mux.Cool session (ID 0) inside a VMess or
// VLESS stream opened with the multiplexed-datagram command. Each datagram
// names its own destination, and each reply its own source.
//
//   auto pc = vmess::NewXUDPConn(stream, dest, vmess::GlobalID(src.String()));
//   co_await pc->WriteTo(query, to);       // New frame first, then Keep frames
//   auto r = co_await pc->WaitReadFrom();  // a reply and the remote it came from
//
// The stream may send its own request with the first write (an early
// request) or have sent it already: the connection only writes frames.
// A frame: metadata length (u16be), metadata [ID u16be, status (1 New,
// 2 Keep, 3 End, 4 KeepAlive), option (0x01: data follows), and for New
// and Keep of UDP the network (2), port (u16be), address type (1 IPv4,
// 2 name, 3 IPv6) and address, and in New the 8-byte global ID], then, with
// the data option, the data length (u16be) and the data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"

namespace quarl::vmess {

namespace asio = boost::asio;

inline constexpr uint8_t kXUDPStatusNew = 1;
inline constexpr uint8_t kXUDPStatusKeep = 2;
inline constexpr uint8_t kXUDPStatusEnd = 3;
inline constexpr uint8_t kXUDPStatusKeepAlive = 4;
inline constexpr uint8_t kXUDPOptionData = 1;
inline constexpr uint8_t kXUDPNetworkUDP = 2;

// The largest datagram one frame carries.
inline constexpr size_t kXUDPMaxPacketSize = 65535;

using XUDPGlobalID = std::array<uint8_t, 8>;

// The global ID of a local UDP source ("ip:port"): the little-endian bytes
// of the process's keyed hash of the text.
XUDPGlobalID GlobalID(std::string_view source);

// One client frame carrying `payload` to `to`: a New frame (with the global
// ID) when `first`, else a Keep frame. A name over 255 bytes or a payload
// over kXUDPMaxPacketSize is refused.
Result<std::vector<uint8_t>> EncodeXUDPFrame(bool first, const net::Socksaddr& to,
                                             const XUDPGlobalID& id,
                                             std::span<const uint8_t> payload);
// The End frame of the session.
std::vector<uint8_t> XUDPEndFrame();

// ---- Mux.Cool frames (XUDP is one session of them) ----

inline constexpr uint8_t kMuxNetworkTCP = 1;
// The longest frame metadata a reader takes.
inline constexpr size_t kMuxMaxMetaLen = 512;

// A frame's metadata, as parsed from its `kMuxMaxMetaLen` bytes at most.
struct MuxMeta {
  uint16_t id = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  // New and Keep frames that name an address (a Keep frame only for UDP).
  bool has_addr = false;
  uint8_t network = 0;
  net::Socksaddr addr;
  // The XUDP global ID of a New frame, when the client sent one.
  bool has_global_id = false;
  XUDPGlobalID global_id{};
};
// Parses the metadata that follows a frame's length; an unknown status, a
// short or unknown address fails.
Result<MuxMeta> ParseMuxMeta(std::span<const uint8_t> meta);
// The bytes of a frame in front of its data: metadata length, metadata
// (with network and `addr` when given) and, with the data option, the
// length of `data_len` data bytes. A name over 255 bytes or an invalid
// address is refused.
Result<std::vector<uint8_t>> EncodeMuxHead(uint16_t id, uint8_t status, uint8_t option,
                                           uint8_t network, const net::Socksaddr* addr,
                                           size_t data_len);

// One frame read from the server.
struct XUDPFrame {
  uint8_t status = 0;
  bool has_addr = false;
  net::Socksaddr addr;
  size_t length = 0;  // data bytes in the frame (0 without data)
};
// Reads one frame's metadata and data length; the data is left on the stream.
asio::awaitable<Result<XUDPFrame>> ReadXUDPFrameHead(net::Conn& r);

// The client side over `stream`. Replies that carry no address come from
// `dest`, the session's first destination. ReadFrom cuts a datagram to the
// caller's buffer and consumes its frame. One task reads at a time; writes
// need the caller's serialisation (each frame is one stream write).
class XUDPConn final : public net::EnhancePacketConn {
 public:
  XUDPConn(net::ConnPtr stream, net::Socksaddr dest, XUDPGlobalID id)
      : stream_(std::move(stream)), dest_(std::move(dest)), id_(id) {}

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
  // The next frame that carries a datagram (KeepAlive and empty frames are
  // passed over); End is ErrEOF.
  asio::awaitable<Result<XUDPFrame>> NextDatagram();

  net::ConnPtr stream_;
  net::Socksaddr dest_;
  XUDPGlobalID id_;
  std::atomic<bool> opened_{false};
};

std::shared_ptr<XUDPConn> NewXUDPConn(net::ConnPtr stream, net::Socksaddr dest, XUDPGlobalID id);

}  // namespace quarl::vmess
