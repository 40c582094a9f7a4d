// A connection that connects on its first write, sending that write's bytes
// as early data in the SYN (TCP Fast Open). Reads wait for the connect;
// deadlines set before it are dropped. The connect must come within 5 s.
//
//   auto c = dialer::NewTFOConn(ex, [d](ContextPtr ctx, std::vector<uint8_t> early) {
//     return d.DialTFO(ctx, "tcp", "192.0.2.1:443", std::move(early));
//   });
//   co_await c->Write(hello);   // connects, hello rides in the SYN
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::dialer {

class TFOConn final : public net::Conn, public std::enable_shared_from_this<TFOConn> {
 public:
  using DialFn = std::function<boost::asio::awaitable<Result<net::ConnPtr>>(
      ContextPtr ctx, std::vector<uint8_t> early)>;

  TFOConn(boost::asio::any_io_executor ex, DialFn dial,
          std::chrono::nanoseconds connect_within = std::chrono::seconds(5));
  ~TFOConn() override;

  // Connects with `early` as early data; a failed connect leaves the
  // connection unconnected so the next write tries again.
  boost::asio::awaitable<Result<void>> Dial(std::span<const uint8_t> early);

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  Result<void> SetDeadline(net::Deadline d) override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }

  net::Conn* Upstream() const override { return Inner().get(); }
  bool ReaderReplaceable() const override { return Inner() != nullptr; }
  bool WriterReplaceable() const override { return Inner() != nullptr; }
  // True until connected: the first bytes should be written at once, and
  // read deadlines need emulating since they cannot reach a socket yet.
  bool NeedHandshake() const { return Inner() == nullptr; }
  bool NeedAdditionalReadDeadline() const { return Inner() == nullptr; }

 private:
  net::ConnPtr Inner() const;

  boost::asio::any_io_executor ex_;
  DialFn dial_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Context::Registration ctx_reg_;
  std::shared_ptr<net::Event> dialed_ = std::make_shared<net::Event>();
  std::shared_ptr<net::Event> ctx_done_ = std::make_shared<net::Event>();
  mutable std::mutex mu_;
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarl::dialer
