// smux sessions, protocol versions 1 and 2, in both roles.
//
// Frames: an 8-byte header (version, command, payload length u16 LE, stream
// id u32 LE) and the payload. The client opens odd stream ids, the server
// even ones. Version 1 has no flow control on the wire: a receiver that
// holds `max_receive_buffer` unread bytes stops reading the carrier until
// its streams are read. Version 2 adds per-stream windows (UPD frames with
// the bytes read so far and the window); a stream that receives more than
// its window ends the session, and the session-wide budget is not used.
//
// Keepalive: a NOP (stream id 0) every `keep_alive_interval`, and the
// session ends ("smux: keepalive timeout") when no frame at all arrived
// during a whole `keep_alive_timeout` (time spent with the carrier paused
// for the receive budget does not count). With `keep_alive` off neither
// happens: a peer that sends nothing for hours keeps its session.
//
// A stream's FIN is a full close: the peer reads what was sent and then
// end of stream. `CloseWrite` is therefore not offered (ErrNoSupport), so a
// relay closes the stream once one direction is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "proxycore/transport/mux/session.h"

namespace quarl::smux {

namespace asio = boost::asio;

inline constexpr uint8_t kCmdSyn = 0;
inline constexpr uint8_t kCmdFin = 1;
inline constexpr uint8_t kCmdPsh = 2;
inline constexpr uint8_t kCmdNop = 3;
inline constexpr uint8_t kCmdUpd = 4;
inline constexpr size_t kHeaderSize = 8;

struct Config {
  uint8_t version = 1;
  // Payload bytes per data frame, at most 65535.
  uint32_t max_frame_size = 32768;
  // Unread bytes of all streams before the carrier is no longer read.
  uint32_t max_receive_buffer = 4 * 1024 * 1024;
  // Version 2: the window each stream announces to the peer.
  uint32_t max_stream_buffer = 262144;
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval{10000};
  std::chrono::milliseconds keep_alive_timeout{30000};
};

// Streams opened by the peer and not yet accepted; more are ignored.
inline constexpr size_t kAcceptBacklog = 1024;

// The window assumed for the peer's streams until its first UPD.
inline constexpr uint32_t kInitialPeerWindow = 262144;

struct Header {
  uint8_t version = 0;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
Header DecodeHeader(std::span<const uint8_t, kHeaderSize> in);
// Why a header cannot belong to a session of `version`, or nothing.
std::optional<Error> CheckHeader(const Header& h, uint8_t version);

mux::SessionPtr NewClient(net::ConnPtr carrier, Config cfg = {});
mux::SessionPtr NewServer(net::ConnPtr carrier, Config cfg = {});

}  // namespace quarl::smux
