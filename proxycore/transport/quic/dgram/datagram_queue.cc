#include "proxycore/transport/quic/dgram/datagram_queue.h"

#include <algorithm>

namespace quarl::quic::dgram {

namespace {
constexpr uint64_t kDatagramWithLength = 0x31;
}

size_t PayloadRoom(uint64_t frame_size) {
  if (frame_size < 2) return 0;
  frame_size = std::min<uint64_t>(frame_size, SIZE_MAX / 2);
  uint64_t n = frame_size > 9 ? frame_size - 9 : 0;
  while (1 + wire::VarintLen(n + 1) + n + 1 <= frame_size) ++n;
  return static_cast<size_t>(n);
}

DatagramQueue::DatagramQueue(size_t capacity, uint64_t local_max_frame_size)
    : capacity_(std::max<size_t>(capacity, 1)), local_max_frame_(local_max_frame_size) {}

size_t DatagramQueue::MaxPayload() const {
  return std::min(PayloadRoom(peer_max_frame_), PayloadRoom(path_room_));
}

std::expected<void, TooLarge> DatagramQueue::Send(wire::View payload) {
  size_t max = MaxPayload();
  if (payload.size() > max) return std::unexpected(TooLarge{max});
  if (send_.size() == capacity_) {
    send_.pop_front();
    ++dropped_;
  }
  send_.emplace_back(payload.begin(), payload.end());
  return {};
}

std::optional<wire::Bytes> DatagramQueue::PopSend(size_t room) {
  while (!send_.empty()) {
    size_t n = send_.front().size();
    if (n > PayloadRoom(path_room_)) {
      // The path shrank under it: it will never fit.
      send_.pop_front();
      ++dropped_;
      continue;
    }
    if (n > PayloadRoom(room)) return std::nullopt;
    wire::Bytes d = std::move(send_.front());
    send_.pop_front();
    return d;
  }
  return std::nullopt;
}

std::expected<void, wire::TransportError> DatagramQueue::OnReceived(const wire::DatagramFrame& f) {
  uint64_t size = 1 + (f.has_length ? wire::VarintLen(f.data.size()) : 0) + f.data.size();
  if (local_max_frame_ == 0 || size > local_max_frame_) {
    return std::unexpected(wire::TransportError{wire::ErrorCode::kProtocolViolation,
                                                f.has_length ? kDatagramWithLength : kDatagramWithLength - 1,
                                                local_max_frame_ == 0 ? "datagram frames were not offered"
                                                                      : "datagram frame larger than allowed"});
  }
  if (received_.size() == capacity_) {
    received_.pop_front();
    ++dropped_;
  }
  received_.emplace_back(f.data.begin(), f.data.end());
  return {};
}

std::optional<wire::Bytes> DatagramQueue::PopReceived() {
  if (received_.empty()) return std::nullopt;
  wire::Bytes d = std::move(received_.front());
  received_.pop_front();
  return d;
}

}  // namespace quarl::quic::dgram
