#include "proxycore/transport/quic/stream/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace quarl::quic::stream {

namespace {

std::unexpected<wire::TransportError> FinalSizeError(const char* why) {
  return std::unexpected(wire::TransportError{wire::ErrorCode::kFinalSizeError, 0, why});
}

}  // namespace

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
    segments_.emplace(from, wire::Bytes(data.begin() + (from - offset), data.begin() + (to - offset)));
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

size_t ReceiveBuffer::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !segments_.empty() && segments_.begin()->first + head_skip_ == read_offset_) {
    const wire::Bytes& seg = segments_.begin()->second;
    size_t n = std::min(seg.size() - head_skip_, out.size() - done);
    std::memcpy(out.data() + done, seg.data() + head_skip_, n);
    done += n;
    head_skip_ += n;
    read_offset_ += n;
    buffered_ -= n;
    if (head_skip_ == seg.size()) {
      segments_.erase(segments_.begin());
      head_skip_ = 0;
    }
  }
  return done;
}

void ReceiveBuffer::Discard() {
  discarded_ = true;
  segments_.clear();
  head_skip_ = 0;
  buffered_ = 0;
}

}  // namespace quarl::quic::stream
