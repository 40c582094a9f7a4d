// Test helpers for the Shadowsocks framings: a connection that keeps every
// write apart and serves reads from bytes given in advance.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/conn.h"

namespace quarl::shadowaead::testing {

namespace asio = boost::asio;

class MemConn final : public net::Conn {
 public:
  explicit MemConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Every Write, one entry each.
  std::vector<std::vector<uint8_t>> writes;
  // Bytes handed out by Read, at most `read_limit` per call; ErrEOF after.
  std::vector<uint8_t> input;
  size_t read_pos = 0;
  size_t read_limit = SIZE_MAX;
  // Reads that return 0 bytes without error before the real ones (a source
  // that has nothing at the moment).
  int empty_reads = 0;
  // Read calls that handed out bytes.
  int reads = 0;

  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (empty_reads > 0) {
      --empty_reads;
      co_return 0;
    }
    if (read_pos >= input.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min({buf.size(), input.size() - read_pos, read_limit});
    std::copy_n(input.begin() + read_pos, n, buf.begin());
    read_pos += n;
    ++reads;
    co_return n;
  }
  // Called after each Write is recorded: a scripted peer may answer it by
  // adding to `input`.
  std::function<void(MemConn&)> on_write;

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    if (on_write) on_write(*this);
    co_return buf.size();
  }
  bool closed = false;
  Result<void> Close() override {
    closed = true;
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

// A packet connection that records what is sent and hands out queued
// datagrams; ErrClosed once the queue is empty.
class MemPacketConn final : public net::PacketConn {
 public:
  explicit MemPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::pair<std::vector<uint8_t>, net::Socksaddr>> sent;
  std::deque<std::vector<uint8_t>> queue;
  net::Socksaddr from;

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    if (queue.empty()) co_return Unexpected(ErrClosed);
    auto d = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return Packet{n, from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    sent.emplace_back(std::vector<uint8_t>(buf.begin(), buf.end()), to);
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

}  // namespace quarl::shadowaead::testing
