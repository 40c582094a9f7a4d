#include "proxycore/transport/quic/stream/stream_ids.h"

#include <algorithm>

namespace quarl::quic::stream {

StreamIds::StreamIds(bool is_server, uint64_t max_peer_bidi, uint64_t max_peer_uni) : is_server_(is_server) {
  dir(true).peer_limit = dir(true).peer_window = std::min(max_peer_bidi, wire::kMaxStreams);
  dir(false).peer_limit = dir(false).peer_window = std::min(max_peer_uni, wire::kMaxStreams);
}

void StreamIds::OnPeerLimit(bool bidi, uint64_t maximum) {
  Direction& d = dir(bidi);
  d.local_limit = std::max(d.local_limit, std::min(maximum, wire::kMaxStreams));
}

std::optional<uint64_t> StreamIds::Open(bool bidi) {
  Direction& d = dir(bidi);
  if (d.local_next >= d.local_limit) {
    if (d.blocked_reported != d.local_limit) {
      d.blocked_reported = d.local_limit;
      d.blocked_pending = true;
    }
    return std::nullopt;
  }
  return IdOf(d.local_next++, bidi, is_server_);
}

std::optional<wire::StreamsBlockedFrame> StreamIds::TakeBlocked(bool bidi) {
  Direction& d = dir(bidi);
  if (!d.blocked_pending) return std::nullopt;
  d.blocked_pending = false;
  if (d.local_next < d.local_limit) return std::nullopt;  // unblocked meanwhile
  return wire::StreamsBlockedFrame{bidi, d.local_limit};
}

void StreamIds::OnBlockedLost(bool bidi, uint64_t limit) {
  Direction& d = dir(bidi);
  if (limit == d.local_limit && d.local_next >= d.local_limit) d.blocked_pending = true;
}

std::expected<Opened, wire::TransportError> StreamIds::OnPeerFrame(uint64_t id, Half half, uint64_t frame_type) {
  bool bidi = IsBidi(id);
  bool ours = IsServerInitiated(id) == is_server_;
  uint64_t index = id >> 2;
  Direction& d = dir(bidi);
  auto state_error = [&](const char* why) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kStreamStateError, frame_type, why});
  };
  if (!bidi && ours && half == Half::kPeerSends) return state_error("data frame on a send-only stream");
  if (!bidi && !ours && half == Half::kWeSend) return state_error("flow-control frame on a receive-only stream");
  if (ours) {
    if (index >= d.local_next) return state_error("frame for a stream not opened yet");
    return Opened{};
  }
  if (index >= d.peer_limit) {
    return std::unexpected(
        wire::TransportError{wire::ErrorCode::kStreamLimitError, frame_type, "stream beyond the stream limit"});
  }
  if (index < d.peer_next) return Opened{};
  Opened o{IdOf(d.peer_next, bidi, !is_server_), index - d.peer_next + 1};
  d.peer_next = index + 1;
  return o;
}

void StreamIds::OnPeerStreamClosed(bool bidi) {
  Direction& d = dir(bidi);
  if (d.peer_closed >= d.peer_next) return;
  ++d.peer_closed;
  // Half the window handed back: announce the rest at once.
  if (d.peer_limit - d.peer_closed <= d.peer_window / 2) {
    uint64_t limit = std::min(d.peer_closed + d.peer_window, wire::kMaxStreams);
    if (limit > d.peer_limit) {
      d.peer_limit = limit;
      d.max_pending = true;
    }
  }
}

std::optional<wire::MaxStreamsFrame> StreamIds::TakeMaxStreams(bool bidi) {
  Direction& d = dir(bidi);
  if (!d.max_pending) return std::nullopt;
  d.max_pending = false;
  return wire::MaxStreamsFrame{bidi, d.peer_limit};
}

void StreamIds::OnMaxStreamsLost(bool bidi, uint64_t maximum) {
  Direction& d = dir(bidi);
  if (maximum == d.peer_limit) d.max_pending = true;
}

}  // namespace quarl::quic::stream
