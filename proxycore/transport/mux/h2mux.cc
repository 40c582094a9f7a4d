#include "proxycore/transport/mux/h2mux.h"

#include "proxycore/transport/http2/session.h"

namespace quarl::h2mux {

namespace asio = boost::asio;

namespace {

// What both sides announce and expect: 1 MiB per stream and 4 MiB per
// session of receive window, up to 1024 streams at once; the server answers
// each stream's CONNECT with 200 as it arrives. A stream moves at most its
// window per round trip (1 MiB: 10 MiB/s at 100 ms), while the session's
// window still caps what all its streams hold unread.
http2::SessionOptions Options() {
  return {.stream_window = 1024 * 1024,
          .connection_window = 4 * 1024 * 1024,
          .max_concurrent_streams = 1024,
          .answer_status = 200,
          .expect_status = 200,
          .cancel_means = http2::CancelMeans::kEnd,
          .name = "h2mux"};
}

class H2Session final : public mux::Session {
 public:
  explicit H2Session(http2::SessionPtr s) : s_(std::move(s)) {}

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    http2::Request req{.method = "CONNECT", .scheme = "", .authority = "localhost", .path = "", .headers = {}};
    auto st = s_->Open(req);
    if (!st) co_return Unexpected(st.error());
    co_return net::ConnPtr(std::move(*st));
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto st = co_await s_->Accept();
    if (!st) co_return Unexpected(st.error());
    co_return net::ConnPtr(std::move(*st));
  }

  void Close() override { s_->Close(); }
  bool IsClosed() const override { return !s_->Alive(); }
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS caps the streams opened here.
  bool CanOpen() const override { return s_->Usable() && s_->NumStreams() < s_->MaxStreams(); }
  size_t NumStreams() const override { return s_->NumStreams(); }
  net::ConnPtr Carrier() const override { return s_->Carrier(); }

 private:
  const http2::SessionPtr s_;
};

}  // namespace

mux::SessionPtr NewClient(net::ConnPtr carrier) {
  return std::make_shared<H2Session>(http2::Session::NewClient(std::move(carrier), Options()));
}

mux::SessionPtr NewServer(net::ConnPtr carrier) {
  return std::make_shared<H2Session>(http2::Session::NewServer(std::move(carrier), Options()));
}

}  // namespace quarl::h2mux
