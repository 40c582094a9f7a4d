#include "proxycore/transport/http2/client.h"

#include <mutex>

#include "proxycore/transport/http2/session.h"

namespace quarl::http2 {

namespace asio = boost::asio;

namespace {

// Answers here are small: 256 KiB of receive window per stream and 1 MiB per
// connection; no stream limit is announced. A stream the server cancels has
// not sent its whole body.
SessionOptions Options(std::chrono::milliseconds read_idle) {
  return {.read_idle = read_idle,
          .stream_window = 256 * 1024,
          .connection_window = 1024 * 1024,
          .max_concurrent_streams = std::nullopt,
          .cancel_means = CancelMeans::kReset};
}

class Conn final : public ClientConn {
 public:
  explicit Conn(SessionPtr s) : s_(std::move(s)) {}

  asio::awaitable<Result<void>> Handshake(ContextPtr ctx) override {
    {
      std::lock_guard lk(mu_);
      if (started_) co_return Unexpected(Errorf("http2: handshake already run"));
      started_ = true;
    }
    co_return co_await s_->Handshake(std::move(ctx));
  }

  asio::awaitable<Result<Response>> RoundTrip(ContextPtr ctx, const Request& req,
                                              size_t max_body) override {
    auto opened = s_->Open(req, /*no_body=*/true);
    // Nothing left for the server: the request may go out elsewhere.
    if (!opened) co_return Unexpected(Error(opened.error().Message(), ErrStreamRefused));
    StreamPtr st = std::move(*opened);
    // The context's end cancels the stream, waking its reader.
    std::weak_ptr<Stream> weak = st;
    auto reg = ctx->OnDone([weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
    auto r = co_await Exchange(*st, ctx, max_body);
    reg.Stop();
    (void)st->Close();
    if (!r && ctx->Err()) co_return Unexpected(*ctx->Err());
    co_return r;
  }

  bool Usable() const override { return s_->Usable(); }
  bool Alive() const override { return s_->Alive(); }
  size_t NumStreams() const override { return s_->NumStreams(); }
  void Close() override { s_->Close(); }

 private:
  // The answer's head and its whole body (at most `max_body` bytes).
  static asio::awaitable<Result<Response>> Exchange(Stream& st, ContextPtr ctx, size_t max_body) {
    auto head = co_await st.ResponseHead(ctx);
    if (!head) co_return Unexpected(head.error());
    Response resp{.status = head->status, .headers = std::move(head->headers), .body = {}};
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await st.Read(buf);
      if (!n) {
        if (n.error().Is(ErrEOF)) break;
        co_return Unexpected(n.error());
      }
      if (resp.body.size() + *n > max_body) co_return Unexpected(ErrBodyTooLarge);
      resp.body.insert(resp.body.end(), buf.begin(), buf.begin() + *n);
    }
    co_return resp;
  }

  const SessionPtr s_;
  std::mutex mu_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<ClientConn> ClientConn::New(net::ConnPtr carrier,
                                            std::chrono::milliseconds read_idle) {
  return std::make_shared<Conn>(Session::NewClient(std::move(carrier), Options(read_idle)));
}

}  // namespace quarl::http2
