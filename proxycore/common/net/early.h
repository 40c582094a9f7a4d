// Stream wrappers for client connections of the proxy protocols.
//
// `EarlyConn` reads the peer's response to the request written at dial time
// lazily, on the first read, so the first payload write leaves at once:
//
//   auto c = net::NewEarlyConn(conn, [conn]() -> asio::awaitable<Result<void>> {
//     co_return co_await ReadServerResponse(conn);    // runs once, on first Read
//   });
//
// `RefConn` keeps an owner (a multiplexing session, for instance) alive for
// as long as the wrapper exists. `CustomAddr` is an address whose network
// name and text are chosen freely over the real address.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::net {

class EarlyConn final : public WrapperConn {
 public:
  using ResponseFunc = std::function<asio::awaitable<Result<void>>()>;
  EarlyConn(ConnPtr inner, ResponseFunc res) : WrapperConn(std::move(inner)), res_(std::move(res)) {}

  // Runs the response function once (concurrent callers wait for that run)
  // and returns its stored result.
  asio::awaitable<Result<void>> Response();
  // True once the response was read without error.
  bool Success() const { return success_.load(); }

  // A failed response is returned by every read; the inner connection is not
  // read again.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }

  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  ResponseFunc res_;
  std::mutex mu_;
  bool started_ = false;
  EventPtr done_ = std::make_shared<Event>();
  std::optional<Error> err_;
  std::atomic<bool> success_{false};
};

ConnPtr NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc res);

// Forwards everything; holds `ref` for its whole life.
class RefConn final : public WrapperConn {
 public:
  RefConn(ConnPtr inner, std::shared_ptr<void> ref) : WrapperConn(std::move(inner)), ref_(std::move(ref)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<void> owner);

// An address value: a chosen network name and text over the real address.
class CustomAddr {
 public:
  CustomAddr(std::string network, std::string text, Socksaddr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  const Socksaddr& RawAddr() const { return raw_; }

 private:
  std::string network_;
  std::string text_;
  Socksaddr raw_;
};

inline CustomAddr NewCustomAddr(std::string network, std::string text, Socksaddr raw) {
  return CustomAddr(std::move(network), std::move(text), std::move(raw));
}

}  // namespace quarl::net
