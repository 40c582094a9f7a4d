// A stream's outgoing bytes from the application's writes until the peer
// acknowledges them: the sender takes frames by offset and length (lost
// ranges first, then new data within the flow-control limit), a lost range
// comes back unless it was acknowledged meanwhile, acknowledged bytes are
// freed from the front, and the FIN travels like data.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <optional>

#include "proxycore/transport/quic/recovery/interval_set.h"
#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::stream {

// What one STREAM frame carries: [offset, offset + length), and the FIN.
struct Chunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool fin = false;
  bool operator==(const Chunk&) const = default;
};

class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(SendBuffer&&) = default;
  SendBuffer& operator=(SendBuffer&&) = default;
  ~SendBuffer();
  // Copies `data` in (into storage the thread's earlier pieces freed, when
  // one is large enough).
  void Write(wire::View data);
  // The stream ends after what was written.
  void Finish() { finished_ = true; }

  // The next frame's range, at most `max_len` bytes; new data only below the
  // absolute offset `new_data_limit` (the flow-control credit). nullopt when
  // there is nothing to send.
  std::optional<Chunk> Next(uint64_t max_len, uint64_t new_data_limit);
  bool HasPending(uint64_t new_data_limit) const;
  // The bytes of [offset, offset + length), which must not be freed yet.
  void Copy(uint64_t offset, uint64_t length, uint8_t* out) const;
  // Calls f(const uint8_t*, size_t) for each stretch of those bytes where
  // it is held, in order (valid until the next acknowledgement frees it).
  template <typename F>
  void ForEachSpan(uint64_t offset, uint64_t length, F&& f) const;

  void OnAcked(const Chunk& c);
  void OnLost(const Chunk& c);

  uint64_t Written() const { return written_; }
  // The end of what was ever sent (a reset's final size).
  uint64_t SentEnd() const { return send_offset_; }
  bool Finished() const { return finished_; }
  bool FinSent() const { return fin_sent_; }
  // Every byte and the FIN sent at least once.
  bool AllSent() const { return finished_ && fin_sent_ && send_offset_ == written_; }
  bool AllAcked() const { return finished_ && fin_acked_ && acked_.Covers(0, written_); }
  // Bytes held: written and not yet freed by acknowledgement.
  uint64_t Buffered() const { return written_ - base_; }

 private:
  void Free();

  struct Piece {
    uint64_t offset;
    wire::Bytes bytes;
  };
  std::deque<Piece> chunks_;  // one per write, consecutive, the first at base_
  uint64_t base_ = 0;
  uint64_t written_ = 0;
  uint64_t send_offset_ = 0;  // new data starts here
  IntervalSet acked_;
  IntervalSet lost_;
  bool finished_ = false;
  bool fin_sent_ = false;
  bool fin_lost_ = false;
  bool fin_acked_ = false;
};

template <typename F>
void SendBuffer::ForEachSpan(uint64_t offset, uint64_t length, F&& f) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                             [](uint64_t o, const Piece& p) { return o < p.offset; });
  if (it == chunks_.begin()) return;
  for (--it; length > 0 && it != chunks_.end(); ++it) {
    uint64_t skip = offset - it->offset;
    uint64_t n = std::min<uint64_t>(it->bytes.size() - skip, length);
    f(it->bytes.data() + skip, static_cast<size_t>(n));
    offset += n;
    length -= n;
  }
}

}  // namespace quarl::quic::stream
