#include "proxycore/transport/quic/stream/send_buffer.h"

#include <algorithm>
#include <cstring>

namespace quarl::quic::stream {

namespace {

// Storage of pieces freed by acknowledgement, for the thread's next writes:
// allocated anew each time, a bulk sender's writes cost it page faults once
// the allocator handed their pages back. At most kPoolBytes held.
constexpr size_t kPoolBytes = 4 << 20;
constexpr size_t kPoolPieces = 64;
thread_local std::vector<wire::Bytes> piece_pool;
thread_local size_t piece_pool_bytes = 0;

wire::Bytes TakePiece(wire::View data) {
  // One of the most recently freed pieces that is large enough and not
  // more than twice the size (writes of one sender mostly share a size; a
  // small write never holds a large piece).
  for (size_t i = piece_pool.size(); i-- > 0 && piece_pool.size() - i <= 4;) {
    const size_t cap = piece_pool[i].capacity();
    if (cap >= data.size() && cap / 2 <= data.size()) {
      wire::Bytes b = std::move(piece_pool[i]);
      piece_pool.erase(piece_pool.begin() + static_cast<std::ptrdiff_t>(i));
      piece_pool_bytes -= b.capacity();
      b.assign(data.begin(), data.end());
      return b;
    }
  }
  return wire::Bytes(data.begin(), data.end());
}

void GivePiece(wire::Bytes&& b) {
  if (b.capacity() == 0 || b.capacity() > kPoolBytes / 4) return;
  while (!piece_pool.empty() &&
         (piece_pool.size() >= kPoolPieces || piece_pool_bytes + b.capacity() > kPoolBytes)) {
    piece_pool_bytes -= piece_pool.front().capacity();
    piece_pool.erase(piece_pool.begin());
  }
  piece_pool_bytes += b.capacity();
  piece_pool.push_back(std::move(b));
}

}  // namespace

SendBuffer::~SendBuffer() {
  for (Piece& p : chunks_) GivePiece(std::move(p.bytes));
}

void SendBuffer::Write(wire::View data) {
  if (data.empty() || finished_) return;
  chunks_.push_back({written_, TakePiece(data)});
  written_ += data.size();
}

bool SendBuffer::HasPending(uint64_t new_data_limit) const {
  if (!lost_.Empty() || fin_lost_) return true;
  if (send_offset_ < std::min(written_, new_data_limit)) return true;
  return finished_ && !fin_sent_ && send_offset_ == written_;
}

std::optional<Chunk> SendBuffer::Next(uint64_t max_len, uint64_t new_data_limit) {
  if (!lost_.Empty() && max_len > 0) {
    auto [start, end] = *lost_.Ranges().begin();
    uint64_t len = std::min(end - start, max_len);
    lost_.Remove(start, start + len);
    Chunk c{start, len, false};
    if (fin_lost_ && start + len == written_) {
      c.fin = true;
      fin_lost_ = false;
    }
    return c;
  }
  if (fin_lost_ && lost_.Empty() && send_offset_ == written_) {
    fin_lost_ = false;
    return Chunk{written_, 0, true};
  }
  uint64_t end = std::min(written_, new_data_limit);
  if (send_offset_ < end && max_len > 0) {
    uint64_t len = std::min(end - send_offset_, max_len);
    Chunk c{send_offset_, len, false};
    send_offset_ += len;
    if (finished_ && send_offset_ == written_) c.fin = fin_sent_ = true;
    return c;
  }
  if (finished_ && !fin_sent_ && send_offset_ == written_) {
    fin_sent_ = true;
    return Chunk{written_, 0, true};
  }
  return std::nullopt;
}

void SendBuffer::Copy(uint64_t offset, uint64_t length, uint8_t* out) const {
  ForEachSpan(offset, length, [&](const uint8_t* p, size_t n) {
    std::memcpy(out, p, n);
    out += n;
  });
}

void SendBuffer::OnAcked(const Chunk& c) {
  acked_.Add(c.offset, c.offset + c.length);
  lost_.Remove(c.offset, c.offset + c.length);
  if (c.fin) {
    fin_acked_ = true;
    fin_lost_ = false;
  }
  Free();
}

void SendBuffer::OnLost(const Chunk& c) {
  // Only what is still unacknowledged goes out again.
  acked_.ForEachGap(c.offset, c.offset + c.length, [&](uint64_t from, uint64_t to) { lost_.Add(from, to); });
  if (c.fin && !fin_acked_) fin_lost_ = true;
}

void SendBuffer::Free() {
  while (!chunks_.empty() && acked_.Covers(base_, base_ + chunks_.front().bytes.size())) {
    base_ += chunks_.front().bytes.size();
    GivePiece(std::move(chunks_.front().bytes));
    chunks_.pop_front();
  }
}

}  // namespace quarl::quic::stream
