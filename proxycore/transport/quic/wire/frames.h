// QUIC frames (RFC 9000 section 19, and DATAGRAM of RFC 9221): one value per
// frame type, parsed from a decrypted payload with the connection error a
// malformed frame earns, and written back. Parsed frames point into the
// payload they came from (data, tokens, IDs, reasons).
//
//   wire::Reader r(payload);
//   while (!r.Empty()) {
//     auto f = wire::ParseFrame(r);
//     if (!f) close(f.error());  // e.g. FRAME_ENCODING_ERROR for frame 0x08
//   }
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "proxycore/transport/quic/wire/header.h"
#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::wire {

inline constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

struct PaddingFrame { size_t length = 1; };  // a run of padding bytes
struct PingFrame {};
struct AckFrame {
  uint64_t largest = 0;
  uint64_t ack_delay = 0;  // encoded, before the exponent
  // Acknowledged ranges [smallest, largest], from the largest down.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool has_ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
};
struct ResetStreamFrame { uint64_t stream_id = 0, error_code = 0, final_size = 0; };
struct StopSendingFrame { uint64_t stream_id = 0, error_code = 0; };
struct CryptoFrame { uint64_t offset = 0; View data; };
struct NewTokenFrame { View token; };
struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  View data;
  bool fin = false;
  bool has_length = true;  // without it the data runs to the end of the packet
};
struct MaxDataFrame { uint64_t maximum = 0; };
struct MaxStreamDataFrame { uint64_t stream_id = 0, maximum = 0; };
struct MaxStreamsFrame { bool bidi = true; uint64_t maximum = 0; };
struct DataBlockedFrame { uint64_t limit = 0; };
struct StreamDataBlockedFrame { uint64_t stream_id = 0, limit = 0; };
struct StreamsBlockedFrame { bool bidi = true; uint64_t limit = 0; };
struct NewConnectionIdFrame {
  uint64_t sequence = 0, retire_prior_to = 0;
  View connection_id;
  std::array<uint8_t, 16> stateless_reset_token{};
};
struct RetireConnectionIdFrame { uint64_t sequence = 0; };
struct PathChallengeFrame { std::array<uint8_t, 8> data{}; };
struct PathResponseFrame { std::array<uint8_t, 8> data{}; };
struct ConnectionCloseFrame {
  bool application = false;
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport closes only
  View reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame { View data; bool has_length = true; };

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIdFrame,
                           RetireConnectionIdFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame>;

// The frame's type as written on the wire.
uint64_t FrameType(const Frame& f);

std::expected<Frame, TransportError> ParseFrame(Reader& r);
// Every frame of a packet payload; an empty payload is a protocol violation,
// and so is a frame the packet type does not allow.
std::expected<std::vector<Frame>, TransportError> ParseFrames(View payload, PacketType packet_type);
// The same into `frames` (cleared first), whose storage a caller keeps from
// packet to packet.
std::expected<void, TransportError> ParseFramesInto(View payload, PacketType packet_type, std::vector<Frame>& frames);
// False (nothing appended) for a frame that cannot be written (a value out
// of range, a connection ID of the wrong size).
bool AppendFrame(Bytes& out, const Frame& f);

// Whether frames of `frame_type` may appear in packets of `packet_type`.
bool FrameAllowedIn(uint64_t frame_type, PacketType packet_type);

}  // namespace quarl::quic::wire
