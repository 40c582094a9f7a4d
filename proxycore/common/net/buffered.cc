#include "proxycore/common/net/buffered.h"

#include <algorithm>
#include <cstring>

namespace quarl::net {

BufferedConn::BufferedConn(ConnPtr inner, size_t size) : WrapperConn(std::move(inner)), buf_(size) {}

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(std::move(c));
}

asio::awaitable<std::optional<Error>> BufferedConn::Fill() {
  if (r_ > 0 && w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await inner_->Read(std::span(buf_).subspan(w_));
  if (!n) co_return n.error();
  w_ += *n;
  co_return std::nullopt;
}

asio::awaitable<BufferedConn::PeekResult> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  last_byte_ = -1;
  // More than the buffer can ever hold: answer at once rather than wait for
  // a buffer's worth of bytes that may never come.
  if (n > buf_.size()) co_return PeekResult{std::span(buf_).subspan(r_, Buffered()), ErrBufferFull};
  std::optional<Error> err;
  while (Buffered() < n && Buffered() < buf_.size()) {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if ((err = co_await Fill())) break;
  }
  size_t avail = std::min(n, Buffered());
  co_return PeekResult{std::span(buf_).subspan(r_, avail), avail < n ? err : std::nullopt};
}

asio::awaitable<BufferedConn::PeekResult> BufferedConn::Discard(size_t n) {
  size_t skipped = 0;
  last_byte_ = -1;
  while (skipped < n) {
    size_t k = std::min(n - skipped, Buffered());
    r_ += k;
    skipped += k;
    if (skipped == n) break;
    r_ = w_ = 0;
    if (auto err = co_await Fill()) co_return PeekResult{{}, err};
  }
  co_return PeekResult{};
}

asio::awaitable<Result<size_t>> BufferedConn::Read(std::span<uint8_t> buf) {
  if (released_) co_return co_await inner_->Read(buf);
  if (buf.empty()) co_return 0;
  if (Buffered() == 0) {
    // A large read bypasses the buffer, as a buffered reader does.
    if (buf.size() >= buf_.size()) {
      auto n = co_await inner_->Read(buf);
      if (n && *n > 0) last_byte_ = buf[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    if (auto err = co_await Fill()) co_return Unexpected(*err);
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = buf[n - 1];
  co_return n;
}

asio::awaitable<Result<size_t>> BufferedConn::ReadSpilling(std::span<uint8_t> buf) {
  if (released_ || buf.empty() || Buffered() > 0) co_return co_await Read(buf);
  r_ = w_ = 0;
  auto n = co_await inner_->ReadV(buf, buf_);
  if (!n) co_return n;
  size_t k = std::min(*n, buf.size());
  w_ = *n - k;
  if (k > 0) last_byte_ = buf[k - 1];
  co_return k;
}

asio::awaitable<Result<uint8_t>> BufferedConn::ReadByte() {
  while (Buffered() == 0) {
    r_ = w_ = 0;
    if (auto err = co_await Fill()) co_return Unexpected(*err);
  }
  uint8_t b = buf_[r_++];
  last_byte_ = b;
  co_return b;
}

Result<void> BufferedConn::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Unexpected(ErrInvalidUnreadByte);
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
  }
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

bool BufferedConn::AppendData(std::span<const uint8_t> data) {
  size_t room = buf_.size() - Buffered();
  if (data.size() > room) return false;
  if (buf_.size() - w_ < data.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, Buffered());
    w_ -= r_;
    r_ = 0;
  }
  std::memcpy(buf_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

std::vector<uint8_t> BufferedConn::ReadCached() {
  if (released_) return {};
  if (Buffered() > 0) {
    std::vector<uint8_t> out(buf_.begin() + r_, buf_.begin() + w_);
    r_ = w_ = 0;
    return out;
  }
  released_ = true;
  std::vector<uint8_t>().swap(buf_);
  r_ = w_ = 0;
  return {};
}

asio::awaitable<Result<size_t>> CachedConn::Read(std::span<uint8_t> buf) {
  if (off_ < data_.size()) {
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await inner_->Read(buf);
}

std::vector<uint8_t> CachedConn::ReadCached() {
  if (off_ >= data_.size()) return {};
  std::vector<uint8_t> out(data_.begin() + off_, data_.end());
  off_ = data_.size();
  return out;
}

ConnPtr NewCachedConn(ConnPtr c, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

}  // namespace quarl::net
