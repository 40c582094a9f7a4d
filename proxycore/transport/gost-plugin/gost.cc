#include "proxycore/transport/gost-plugin/gost.h"

#include <cctype>

#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/vmess/websocket.h"

namespace quarl::gost {

namespace {

class MuxConn final : public net::Conn {
 public:
  MuxConn(net::ConnPtr stream, mux::SessionPtr session)
      : stream_(std::move(stream)), session_(std::move(session)) {}
  ~MuxConn() override { session_->Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    return stream_->Read(p);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> p) override {
    return stream_->Write(p);
  }
  // The stream first, then the session (closing its WebSocket); the
  // stream's error wins.
  Result<void> Close() override {
    auto r = stream_->Close();
    session_->Close();
    return r;
  }
  net::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return stream_->GetExecutor(); }
  net::Conn* Upstream() const override { return stream_.get(); }

 private:
  net::ConnPtr stream_;
  mux::SessionPtr session_;
};

}  // namespace

net::ConnPtr NewMuxConn(net::ConnPtr stream, mux::SessionPtr session) {
  return std::make_shared<MuxConn>(std::move(stream), std::move(session));
}

asio::awaitable<Result<net::ConnPtr>> NewGostWebsocket(ContextPtr ctx, net::ConnPtr conn,
                                                       Option o) {
  auto cfg = vmess::PluginWebsocketConfig(o);
  if (!cfg) co_return Unexpected(cfg.error());
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(*cfg));
  if (!ws) co_return Unexpected(ws.error());
  if (!o.Mux) co_return *ws;
  auto session = smux::NewClient(*ws, kMuxConfig);
  auto stream = co_await session->Open();
  if (!stream) {
    session->Close();
    co_return Unexpected(stream.error());
  }
  co_return NewMuxConn(*stream, std::move(session));
}

}  // namespace quarl::gost
