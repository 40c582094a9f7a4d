#include "proxycore/component/dialer/tfo.h"

#include "proxycore/common/net/deadline/deadline.h"

namespace quarl::dialer {

namespace asio = boost::asio;
using net::deadline::ErrClosedPipe;

TFOConn::TFOConn(asio::any_io_executor ex, DialFn dial, std::chrono::nanoseconds connect_within)
    : ex_(std::move(ex)), dial_(std::move(dial)) {
  // The caller's context is not used: the connect happens on a later write,
  // long after the dial call that made this connection has returned.
  auto [ctx, cancel] = WithTimeout(Background(), connect_within);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  ctx_reg_ = ctx_->OnDone([ev = ctx_done_] { ev->Fire(); });
}

TFOConn::~TFOConn() {
  ctx_reg_.Stop();
  cancel_();
}

net::ConnPtr TFOConn::Inner() const {
  std::lock_guard lk(mu_);
  return conn_;
}

asio::awaitable<Result<void>> TFOConn::Dial(std::span<const uint8_t> early) {
  auto c = co_await dial_(ctx_, std::vector<uint8_t>(early.begin(), early.end()));
  if (!c) co_return Unexpected(c.error());
  {
    std::lock_guard lk(mu_);
    // A Close that came while connecting has nobody left to close this
    // socket: close it here instead of keeping it.
    if (!closed_.load()) {
      conn_ = *c;
      dialed_->Fire();
      co_return Result<void>{};
    }
  }
  (void)(*c)->Close();
  co_return Unexpected(ErrClosedPipe);
}

asio::awaitable<Result<size_t>> TFOConn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) co_return Unexpected(ErrClosedPipe);
  if (auto c = Inner()) co_return co_await c->Write(buf);
  if (auto r = co_await Dial(buf); !r) co_return Unexpected(r.error());
  co_return buf.size();
}

asio::awaitable<Result<size_t>> TFOConn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) co_return Unexpected(ErrClosedPipe);
  auto c = Inner();
  if (!c) {
    auto self = shared_from_this();
    co_await net::WaitAny(dialed_.get(), ctx_done_.get());
    c = Inner();
    if (!c) co_return Unexpected(ErrUnexpectedEOF);
  }
  co_return co_await c->Read(buf);
}

Result<void> TFOConn::Close() {
  net::ConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_.store(true);
    c = conn_;
  }
  cancel_();
  if (c) return c->Close();
  return {};
}

net::Socksaddr TFOConn::LocalAddr() const {
  auto c = Inner();
  return c ? c->LocalAddr() : net::Socksaddr{};
}

net::Socksaddr TFOConn::RemoteAddr() const {
  auto c = Inner();
  return c ? c->RemoteAddr() : net::Socksaddr{};
}

Result<void> TFOConn::SetDeadline(net::Deadline d) {
  auto c = Inner();
  if (!c) return {};
  if (auto r = c->SetReadDeadline(d); !r) return r;
  return c->SetWriteDeadline(d);
}

Result<void> TFOConn::SetReadDeadline(net::Deadline d) {
  auto c = Inner();
  return c ? c->SetReadDeadline(d) : Result<void>{};
}

Result<void> TFOConn::SetWriteDeadline(net::Deadline d) {
  auto c = Inner();
  return c ? c->SetWriteDeadline(d) : Result<void>{};
}

}  // namespace quarl::dialer
