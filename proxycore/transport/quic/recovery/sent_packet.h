// What a sent packet carried, as recovery keeps it until the packet is
// acknowledged, declared lost or its space is discarded. Frames are kept as
// references into the connection's own state (a stream's byte range, a
// credit value, a connection ID's sequence number), never as bytes: on loss
// the connection rebuilds each frame from its current state, which is what
// RFC 9000 section 13.3 asks for (a lost MAX_DATA is resent with the
// current limit, a lost STREAM range only if it is still unacknowledged).
// An ACK frame is kept as type 0x02 with its largest in `offset`: once that
// packet is acknowledged, AckTracker::OnAckAcked lets the ranges go.
#pragma once

#include <cstdint>
#include <vector>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::recovery {

using congestion::ByteCount;
using congestion::Duration;
using congestion::PacketNumber;
using congestion::Time;

enum class Space : uint8_t { kInitial, kHandshake, kApplication };
inline constexpr int kSpaces = 3;

struct SentFrame {
  uint64_t type = 0;    // the wire frame type (0x08..0x0f for every STREAM form)
  uint64_t id = 0;      // stream ID, connection-ID sequence number
  uint64_t offset = 0;  // data offset, or the value a credit frame carried
  uint64_t length = 0;
  bool fin = false;
  bool operator==(const SentFrame&) const = default;
};

struct SentPacket {
  PacketNumber number = congestion::kInvalidPacketNumber;
  Time time_sent = 0;
  ByteCount bytes = 0;
  bool ack_eliciting = true;  // and so counted in flight
  bool mtu_probe = false;
  std::vector<SentFrame> frames;
};

}  // namespace quarl::quic::recovery
