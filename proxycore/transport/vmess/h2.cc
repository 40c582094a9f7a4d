#include "proxycore/transport/vmess/h2.h"

#include <mutex>
#include <random>

#include "proxycore/transport/http2/session.h"

namespace quarl::vmess {

namespace asio = boost::asio;

namespace {

class H2Conn final : public net::Conn {
 public:
  H2Conn(net::ConnPtr inner, http2::SessionPtr session, H2Config cfg)
      : inner_(std::move(inner)), session_(std::move(session)), cfg_(std::move(cfg)) {}
  ~H2Conn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto st = Establish();
    if (!st) co_return Unexpected(st.error());
    co_return co_await (*st)->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto st = Establish();
    if (!st) co_return Unexpected(st.error());
    co_return co_await (*st)->Write(buf);
  }
  Result<void> CloseWrite() override {
    auto st = Establish();
    if (!st) return Unexpected(st.error());
    return (*st)->CloseWrite();
  }
  Result<void> Close() override {
    http2::StreamPtr st;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      st = std::move(stream_);
    }
    if (st) (void)st->Close();
    session_->Close();
    return inner_->Close();
  }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Deadlines apply to the request stream: the connection below carries the
  // session's own reads.
  Result<void> SetReadDeadline(net::Deadline d) override {
    auto st = Establish();
    if (!st) return {};
    return (*st)->SetReadDeadline(d);
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    auto st = Establish();
    if (!st) return {};
    return (*st)->SetWriteDeadline(d);
  }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  // The request stream, opened by the first use (once, whichever side
  // comes first).
  Result<http2::StreamPtr> Establish() {
    std::lock_guard lk(mu_);
    if (closed_) return Unexpected(ErrClosed);
    if (stream_) return stream_;
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string host;
    if (!cfg_.Hosts.empty()) {
      host = cfg_.Hosts[std::uniform_int_distribution<size_t>(0, cfg_.Hosts.size() - 1)(rng)];
    }
    std::string path = cfg_.Path;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    auto st = session_->Open({.method = "PUT",
                              .scheme = "https",
                              .authority = host,
                              .path = path,
                              .headers = {{"accept-encoding", "identity"}}});
    if (!st) return Unexpected(st.error());
    stream_ = *st;
    return stream_;
  }

  const net::ConnPtr inner_;
  const http2::SessionPtr session_;
  const H2Config cfg_;
  std::mutex mu_;
  bool closed_ = false;
  http2::StreamPtr stream_;
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> StreamH2Conn(ContextPtr ctx, net::ConnPtr conn,
                                                   H2Config cfg) {
  auto session = http2::Session::NewClient(conn);
  // Ends with the context: the session (and `conn`) is closed then.
  if (auto h = co_await session->Handshake(ctx); !h) {
    session->Close();
    co_return Unexpected(h.error());
  }
  co_return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(session),
                                                  std::move(cfg)));
}

}  // namespace quarl::vmess
