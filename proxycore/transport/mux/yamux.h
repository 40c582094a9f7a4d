// yamux sessions in both roles.
//
// Frames: a 12-byte big-endian header (version 0, type, flags, stream id,
// length). Data frames carry `length` payload bytes; a window update's
// length is an increment to the peer's send window; a ping's is an opaque
// value echoed back; a go-away's is its code. SYN opens a stream, ACK
// accepts it, FIN half-closes it, RST aborts it. Every stream starts with a
// 256 KiB window each way; a data frame beyond the receiver's window breaks
// the session (go-away with the protocol-error code).
//
// Keepalive: every `keep_alive_interval` a ping (a new opaque value) goes
// out, and the session ends ("yamux: keepalive timeout") when its answer
// has not come within `ping_timeout`. Pings from the peer are always
// answered. An interval of zero sends none.
//
// The client opens odd stream ids, the server even ones. A stream is
// accepted (ACK sent) as soon as it arrives; beyond 256 unaccepted streams
// new ones are reset. `CloseWrite` sends FIN and keeps reading; `Close`
// sends FIN (when not sent yet) and forgets the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "proxycore/transport/mux/session.h"

namespace quarl::yamux {

namespace asio = boost::asio;

inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeWindowUpdate = 1;
inline constexpr uint8_t kTypePing = 2;
inline constexpr uint8_t kTypeGoAway = 3;

inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr size_t kAcceptBacklog = 256;
// Payload bytes per data frame this side sends.
inline constexpr uint32_t kMaxFrameSize = 32768;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sid = 0;
  uint32_t length = 0;
};
void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
Header DecodeHeader(std::span<const uint8_t, kHeaderSize> in);
// Why a header breaks the protocol (version, type, a data frame longer than
// any window), or nothing.
std::optional<Error> CheckHeader(const Header& h);

struct Config {
  std::chrono::milliseconds keep_alive_interval{30000};
  std::chrono::milliseconds ping_timeout{10000};
};

mux::SessionPtr NewClient(net::ConnPtr carrier, Config cfg = {});
mux::SessionPtr NewServer(net::ConnPtr carrier, Config cfg = {});

}  // namespace quarl::yamux
