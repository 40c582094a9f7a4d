// Unreliable datagrams (RFC 9221): the payload limit the peer's
// max_datagram_frame_size and the path leave, a send queue that drops its
// oldest datagram when full (a late datagram is worth less than a new one),
// and the receive side's checks against what we advertised.
//
//   DatagramQueue q(/*capacity=*/128, /*local_max_frame_size=*/65535);
//   q.SetPeerMaxFrameSize(peer_params.max_datagram_frame_size);
//   if (auto e = q.Send(payload); !e) return TooLarge(e.error().max_payload);
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::dgram {

// A datagram larger than the current limit, which it names.
struct TooLarge {
  size_t max_payload = 0;
};

// The largest payload of a DATAGRAM frame with a length field that fits in
// `frame_size` bytes.
size_t PayloadRoom(uint64_t frame_size);

class DatagramQueue {
 public:
  // `local_max_frame_size`: our max_datagram_frame_size (0: we take none).
  DatagramQueue(size_t capacity, uint64_t local_max_frame_size);

  // The peer's max_datagram_frame_size (0: it takes none).
  void SetPeerMaxFrameSize(uint64_t size) { peer_max_frame_ = size; }
  // The room one frame has in a full-sized 1-RTT packet on the path.
  void SetPathFrameRoom(size_t room) { path_room_ = room; }
  size_t MaxPayload() const;

  std::expected<void, TooLarge> Send(wire::View payload);
  // The oldest datagram if its frame fits in `room` bytes; one that no
  // longer fits the path at all is dropped.
  std::optional<wire::Bytes> PopSend(size_t room);
  bool HasPending() const { return !send_.empty(); }

  // A DATAGRAM frame from the peer: PROTOCOL_VIOLATION if we never offered
  // datagrams or it is larger than we allowed.
  std::expected<void, wire::TransportError> OnReceived(const wire::DatagramFrame& f);
  std::optional<wire::Bytes> PopReceived();

  // Datagrams dropped for lack of room, on either side.
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t capacity_;
  uint64_t local_max_frame_;
  uint64_t peer_max_frame_ = 0;
  size_t path_room_ = SIZE_MAX;
  std::deque<wire::Bytes> send_;
  std::deque<wire::Bytes> received_;
  uint64_t dropped_ = 0;
};

}  // namespace quarl::quic::dgram
