// Stream IDs (RFC 9000 section 2.1) and stream limits (section 4.6) in both
// directions: opening our own streams within the peer's MAX_STREAMS (and
// STREAMS_BLOCKED when we cannot), checking every stream frame from the
// peer against who opened the stream and which way it goes, opening the
// peer's streams implicitly in order, and handing closed ones back with
// MAX_STREAMS.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::stream {

inline bool IsBidi(uint64_t id) { return (id & 2) == 0; }
inline bool IsServerInitiated(uint64_t id) { return (id & 1) != 0; }

// Which half of a stream a peer's frame concerns: what the peer sends us
// (STREAM, RESET_STREAM, STREAM_DATA_BLOCKED) or what we send it
// (MAX_STREAM_DATA, STOP_SENDING).
enum class Half { kPeerSends, kWeSend };

// Peer streams a frame opened: IDs first, first + 4, ... (count of them).
struct Opened {
  uint64_t first = 0;
  uint64_t count = 0;
};

class StreamIds {
 public:
  // `max_peer_bidi`/`max_peer_uni`: how many streams the peer may open at a
  // time (our transport parameters); the window MAX_STREAMS keeps open.
  StreamIds(bool is_server, uint64_t max_peer_bidi, uint64_t max_peer_uni);

  // The peer's initial_max_streams_* or a MAX_STREAMS frame (a smaller
  // value than before changes nothing).
  void OnPeerLimit(bool bidi, uint64_t maximum);
  // Our next stream's ID; nullopt when the peer's limit is reached (a
  // STREAMS_BLOCKED is then due).
  std::optional<uint64_t> Open(bool bidi);
  std::optional<wire::StreamsBlockedFrame> TakeBlocked(bool bidi);
  void OnBlockedLost(bool bidi, uint64_t limit);

  // A peer's frame naming `id`. STREAM_STATE_ERROR for a stream of ours not
  // opened yet or a half that does not exist, STREAM_LIMIT_ERROR beyond our
  // limit; otherwise the peer streams it opens (none if known).
  std::expected<Opened, wire::TransportError> OnPeerFrame(uint64_t id, Half half, uint64_t frame_type);

  // The application is done with one of the peer's streams: a slot opens.
  void OnPeerStreamClosed(bool bidi);
  std::optional<wire::MaxStreamsFrame> TakeMaxStreams(bool bidi);
  void OnMaxStreamsLost(bool bidi, uint64_t maximum);

  uint64_t LocalOpened(bool bidi) const { return dir(bidi).local_next; }
  uint64_t PeerLimit(bool bidi) const { return dir(bidi).local_limit; }
  uint64_t PeerOpened(bool bidi) const { return dir(bidi).peer_next; }
  uint64_t OurLimit(bool bidi) const { return dir(bidi).peer_limit; }

 private:
  struct Direction {
    uint64_t local_next = 0;   // count of our streams opened
    uint64_t local_limit = 0;  // the peer's MAX_STREAMS for them
    std::optional<uint64_t> blocked_reported;
    bool blocked_pending = false;
    uint64_t peer_next = 0;    // count of the peer's streams opened
    uint64_t peer_limit = 0;   // our MAX_STREAMS for them
    uint64_t peer_window = 0;
    uint64_t peer_closed = 0;
    bool max_pending = false;
  };
  Direction& dir(bool bidi) { return dirs_[bidi ? 0 : 1]; }
  const Direction& dir(bool bidi) const { return dirs_[bidi ? 0 : 1]; }
  uint64_t IdOf(uint64_t index, bool bidi, bool server) const {
    return index << 2 | (bidi ? 0 : 2) | (server ? 1 : 0);
  }

  bool is_server_;
  std::array<Direction, 2> dirs_;
};

}  // namespace quarl::quic::stream
