// Stream wrappers that hold bytes in front of a connection.
//
// `BufferedConn` lets listeners and sniffers look at a client's first bytes
// without losing them; `CachedConn` returns a given prefix before reading its
// connection. Both hand their bytes to the relay once through `ReadCached`,
// after which the relay reads the inner connection directly.
//
//   auto bc = net::NewBufferedConn(conn);
//   auto head = co_await bc->Peek(3);      // "GET", still unread
//   co_await net::Relay(bc, upstream);     // the peeked bytes go first
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::net {

inline const Error ErrBufferFull = Error::Sentinel("bufio: buffer full");
inline const Error ErrInvalidUnreadByte = Error::Sentinel("bufio: invalid use of UnreadByte");
inline const Error ErrNegativeCount = Error::Sentinel("bufio: negative count");

class BufferedConn final : public WrapperConn {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedConn(ConnPtr inner, size_t size = kDefaultSize);

  // Returns the next n bytes without consuming them (valid until the next
  // read). More than the buffer holds: the buffered bytes and ErrBufferFull
  // in `err`.
  struct PeekResult {
    std::span<const uint8_t> bytes;
    std::optional<Error> err;
  };
  asio::awaitable<PeekResult> Peek(size_t n);
  // Skips n bytes; `err` set when fewer were available.
  asio::awaitable<PeekResult> Discard(size_t n);
  asio::awaitable<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  size_t Buffered() const { return w_ - r_; }
  // The unread bytes already held, without waiting (valid until the next
  // read), and consuming up to Buffered() of them.
  std::span<const uint8_t> BufferedBytes() const { return {buf_.data() + r_, w_ - r_}; }
  void Consume(size_t n) {
    n = std::min(n, Buffered());
    if (n > 0) last_byte_ = buf_[r_ + n - 1];
    r_ += n;
  }
  // Puts `data` behind the unread bytes; false (nothing changed) without room.
  bool AppendData(std::span<const uint8_t> data);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  void SetPeeked() { peeked_ = true; }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // With nothing buffered, reads the inner connection once into `buf` and
  // on into the buffer (one vectored read where it can), so a reader that
  // knows where its record ends takes that record's rest and what follows
  // in one go; returns the count put into `buf`. Otherwise as Read.
  asio::awaitable<Result<size_t>> ReadSpilling(std::span<uint8_t> buf);
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }

  bool ReaderReplaceable() const override { return released_ || Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }
  // The buffered bytes, once; with none, releases the buffer for good.
  std::vector<uint8_t> ReadCached() override;

 private:
  // Reads the inner connection once into the free space.
  asio::awaitable<std::optional<Error>> Fill();

  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;
  bool released_ = false;
  bool peeked_ = false;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The connection itself when it is a BufferedConn, else a new one over it.
BufferedConnPtr NewBufferedConn(ConnPtr c);

class CachedConn final : public WrapperConn {
 public:
  CachedConn(ConnPtr inner, std::vector<uint8_t> data)
      : WrapperConn(std::move(inner)), data_(std::move(data)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }

  bool ReaderReplaceable() const override { return off_ >= data_.size(); }
  bool WriterReplaceable() const override { return true; }
  std::vector<uint8_t> ReadCached() override;

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

ConnPtr NewCachedConn(ConnPtr c, std::vector<uint8_t> data);

}  // namespace quarl::net
