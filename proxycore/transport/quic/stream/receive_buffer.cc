#include "proxycore/transport/quic/stream/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quarl::quic::stream {

namespace {

std::unexpected<wire::TransportError> FinalSizeError(const char* why) {
  return std::unexpected(wire::TransportError{wire::ErrorCode::kFinalSizeError, 0, why});
}

using Block = std::unique_ptr<uint8_t[]>;
constexpr size_t kPoolBlocks = 128;
thread_local std::vector<Block> pool;

Block TakeBlock(size_t size) {
  if (pool.empty()) return std::make_unique_for_overwrite<uint8_t[]>(size);
  Block b = std::move(pool.back());
  pool.pop_back();
  return b;
}

// Gives the first `n` blocks to the pool (what it has no room for is
// freed) and drops them.
void GiveBack(std::vector<Block>& blocks, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (blocks[i] && pool.size() < kPoolBlocks) pool.push_back(std::move(blocks[i]));
  }
  blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n));
}
void GiveBack(std::vector<Block>& blocks) { GiveBack(blocks, blocks.size()); }

}  // namespace

ReceiveBuffer::~ReceiveBuffer() { GiveBack(blocks_); }

std::expected<uint64_t, wire::TransportError> ReceiveBuffer::CheckEnd(uint64_t end, bool fin) {
  if (final_size_) {
    if (fin && end != *final_size_) return FinalSizeError("final size changed");
    if (end > *final_size_) return FinalSizeError("data beyond the final size");
  } else if (fin) {
    if (end < highest_) return FinalSizeError("final size below data already received");
    final_size_ = end;
  }
  uint64_t growth = end > highest_ ? end - highest_ : 0;
  highest_ = std::max(highest_, end);
  return growth;
}

std::expected<uint64_t, wire::TransportError> ReceiveBuffer::OnData(uint64_t offset, wire::View data, bool fin) {
  if (offset > wire::kMaxVarint || data.size() > wire::kMaxVarint - offset) {
    return std::unexpected(
        wire::TransportError{wire::ErrorCode::kFrameEncodingError, 0x08, "stream data beyond 2^62 - 1"});
  }
  uint64_t end = offset + data.size();
  auto growth = CheckEnd(end, fin);
  if (!growth || discarded_) return growth;
  // Only the parts not held yet (and not read yet) are stored.
  received_.ForEachGap(std::max(offset, read_offset_), end, [&](uint64_t from, uint64_t to) {
    Store(from, data.data() + (from - offset), to - from);
    buffered_ += to - from;
  });
  received_.Add(offset, end);
  if (received_.Size() > kMaxGaps) {
    return std::unexpected(
        wire::TransportError{wire::ErrorCode::kProtocolViolation, 0x08, "too many gaps in stream data"});
  }
  return growth;
}

std::expected<uint64_t, wire::TransportError> ReceiveBuffer::OnReset(uint64_t final_size) {
  if (final_size > wire::kMaxVarint) return FinalSizeError("final size beyond 2^62 - 1");
  auto growth = CheckEnd(final_size, true);
  if (growth) Discard();
  return growth;
}

uint64_t ReceiveBuffer::Readable() const {
  if (discarded_) return 0;
  return received_.ContiguousEnd(read_offset_) - read_offset_;
}

void ReceiveBuffer::Store(uint64_t from, const uint8_t* data, uint64_t length) {
  if (blocks_.empty()) first_block_ = read_offset_ / kBlock;
  while (length > 0) {
    const uint64_t b = from / kBlock, at = from % kBlock;
    const uint64_t n = std::min(length, kBlock - at);
    if (b - first_block_ >= blocks_.size()) blocks_.resize(b - first_block_ + 1);
    auto& block = blocks_[b - first_block_];
    if (!block) block = TakeBlock(kBlock);
    std::memcpy(block.get() + at, data, n);
    from += n;
    data += n;
    length -= n;
  }
}

void ReceiveBuffer::Release() {
  GiveBack(blocks_);
  blocks_.shrink_to_fit();
  first_block_ = read_offset_ / kBlock;
}

size_t ReceiveBuffer::Read(std::span<uint8_t> out) {
  if (discarded_) return 0;
  const uint64_t n = std::min<uint64_t>(out.size(), Readable());
  for (uint64_t done = 0, off = read_offset_; done < n;) {
    const uint64_t at = off % kBlock;
    const uint64_t k = std::min(n - done, kBlock - at);
    std::memcpy(out.data() + done, blocks_[off / kBlock - first_block_].get() + at, k);
    done += k;
    off += k;
  }
  read_offset_ += n;
  buffered_ -= n;
  if (buffered_ == 0) {
    Release();
  } else if (const uint64_t gone = read_offset_ / kBlock - first_block_; gone > 0) {
    GiveBack(blocks_, static_cast<size_t>(gone));
    first_block_ += gone;
  }
  return static_cast<size_t>(n);
}

void ReceiveBuffer::Discard() {
  discarded_ = true;
  GiveBack(blocks_);
  blocks_.shrink_to_fit();
  buffered_ = 0;
}

}  // namespace quarl::quic::stream
