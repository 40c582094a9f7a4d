// A connection for fuzz targets: reads give the input in pieces of at most
// `piece` bytes, then end of stream; writes are swallowed; after Close both
// fail with ErrClosed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"

namespace quarl::fuzz {

class InputConn final : public net::Conn {
 public:
  InputConn(boost::asio::any_io_executor ex, std::vector<uint8_t> in, size_t piece)
      : ex_(std::move(ex)), in_(std::move(in)), piece_(std::max<size_t>(1, piece)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return Unexpected(ErrClosed);
    if (pos_ >= in_.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return Unexpected(ErrClosed);
    co_return buf.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::vector<uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace quarl::fuzz
