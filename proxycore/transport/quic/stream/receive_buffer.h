// A stream's incoming bytes: frames in any order, overlapping or repeated,
// reassembled into the byte sequence the application reads, with the final
// size rules of RFC 9000 section 4.5 (FINAL_SIZE_ERROR for a final size that
// changes, lies below data already received, or has data beyond it). The
// flow-control limit is the stream's to check; it bounds what is held here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/transport/quic/recovery/interval_set.h"
#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::stream {

class ReceiveBuffer {
 public:
  // Holes a peer may leave in a stream: tiny frames with gaps between them
  // would otherwise cost far more memory than the flow-control window.
  static constexpr size_t kMaxGaps = 1024;

  ReceiveBuffer() = default;
  ReceiveBuffer(ReceiveBuffer&&) = default;
  ReceiveBuffer& operator=(ReceiveBuffer&&) = default;
  ~ReceiveBuffer();

  // By how much the highest offset received grew (what the peer's data
  // costs in flow control), or the connection error.
  std::expected<uint64_t, wire::TransportError> OnData(uint64_t offset, wire::View data, bool fin);
  // RESET_STREAM's final size, with the same checks; buffered data goes.
  std::expected<uint64_t, wire::TransportError> OnReset(uint64_t final_size);

  // Copies contiguous bytes from the read offset on.
  size_t Read(std::span<uint8_t> out);
  // Contiguous bytes ready to read.
  uint64_t Readable() const;
  uint64_t ReadOffset() const { return read_offset_; }
  uint64_t Highest() const { return highest_; }
  std::optional<uint64_t> FinalSize() const { return final_size_; }
  // The final size is known and every byte up to it arrived.
  bool AllReceived() const { return final_size_ && received_.Covers(0, *final_size_); }
  // ... and the application read it all.
  bool AllRead() const { return final_size_ && read_offset_ == *final_size_; }
  // Drops what is buffered (the application stopped reading).
  void Discard();
  uint64_t Buffered() const { return buffered_; }

 private:
  std::expected<uint64_t, wire::TransportError> CheckEnd(uint64_t end, bool fin);
  void Store(uint64_t from, const uint8_t* data, uint64_t length);
  void Release();

  // The bytes held, in blocks by offset: block i covers
  // [(first_block_ + i) * kBlock, + kBlock), allocated when a byte arrives
  // in it (a hole leaves it null) and freed once read past or once nothing
  // unread is held, so that data costs one copy in and one out and no
  // allocation per frame. Freed blocks go to a pool of the thread's (at
  // most 128, 2 MiB, what a bulk download keeps unread at a time; with 32
  // a 1 GiB download still faulted in about 60000 fresh pages, with 128
  // about 6000): allocated anew each time, they cost the reader page
  // faults once the allocator handed their pages back.
  static constexpr uint64_t kBlock = 16 * 1024;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // empty: nothing allocated
  uint64_t first_block_ = 0;
  IntervalSet received_;
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  uint64_t buffered_ = 0;
  std::optional<uint64_t> final_size_;
  bool discarded_ = false;
};

}  // namespace quarl::quic::stream
