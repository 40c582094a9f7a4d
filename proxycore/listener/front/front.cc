#include "proxycore/listener/front/front.h"

#include <cstring>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/event.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/vmess/websocket.h"

namespace quarl::listener::front {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n";

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> Answer(net::Conn& c, int status, std::string_view reason,
                             std::string_view body) {
  std::string r = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                              status, reason, body.size(), body);
  (void)co_await c.Write(AsBytes(r));
}

// A gRPC call ends when its handler returns, but the protocol's handler
// hands its stream on to the routing engine, which relays it on a task of
// its own: the call is held open until that stream is closed (or dropped).
class HeldConn final : public net::WrapperConn {
 public:
  HeldConn(net::ConnPtr inner, net::EventPtr closed)
      : WrapperConn(std::move(inner)), closed_(std::move(closed)) {}
  ~HeldConn() override { closed_->Fire(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  Result<void> Close() override {
    closed_->Fire();
    return inner_->Close();
  }

 private:
  net::EventPtr closed_;
};

asio::awaitable<void> HoldCall(StreamHandler next, net::ConnPtr call) {
  auto closed = std::make_shared<net::Event>();
  net::ConnPtr held = std::make_shared<HeldConn>(std::move(call), closed);
  co_await next(std::move(held));
  co_await net::WaitAny(closed.get());
}

// The request target's path: up to the query.
std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

Result<std::shared_ptr<Front>> New(Options opt, std::string_view bare_error, bool bare_ok,
                                   constant::TunnelPtr tunnel) {
  if (!opt.GrpcServiceName.empty()) opt.Tls.ALPN.insert(opt.Tls.ALPN.begin(), "h2");
  if (!opt.WsPath.empty()) opt.Tls.ALPN.push_back("http/1.1");
  if (!opt.WsPath.empty() && opt.WsPath.front() != '/') {
    return Unexpected(Errorf("websocket path {} does not begin with /", opt.WsPath));
  }
  // The TLS settings' own errors come first, then the front rules.
  auto tls = NewTLSServerConfig(opt.Tls);
  if (!tls) return Unexpected(tls.error());
  std::shared_ptr<Front> f(new Front());
  if (!opt.Reality.PrivateKey.empty()) {
    auto r = NewRealityFront(std::move(tunnel), opt.Reality, opt.Tls);
    if (!r) return Unexpected(r.error());
    f->reality_ = std::move(*r);
  } else {
    if (!*tls && !bare_ok) return Unexpected(Error(std::string(bare_error)));
    f->tls_ = *tls;
  }
  f->opt_ = std::move(opt);
  return f;
}

asio::awaitable<void> Front::Serve(net::ConnPtr raw, StreamHandler next) const {
  (void)raw->SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  net::ConnPtr c = raw;
  if (tls_) {
    auto t = co_await TLSServer(raw, tls_);
    if (!t) {
      log::Debugln("[TLS] {} handshake failed: {}", raw->RemoteAddr().String(),
                   t.error().Message());
      (void)raw->Close();
      co_return;
    }
    c = *t;
  } else if (reality_) {
    c = co_await AcceptReality(raw, reality_);
    if (!c) co_return;
  }
  // Only the request read stays bounded: the protocol's handler clears it.
  (void)raw->SetWriteDeadline(net::Deadline{});
  if (!Http()) {
    // The protocol's handler reads its request under the same deadline and
    // clears it.
    co_await next(c);
    co_return;
  }
  co_await ServeHttp(std::move(c), std::move(next));
}

asio::awaitable<void> Front::ServeHttp(net::ConnPtr c, StreamHandler next) const {
  auto bc = net::NewBufferedConn(c);
  bool h2 = false;
  if (!opt_.GrpcServiceName.empty()) {
    auto p = co_await bc->Peek(kH2Preface.size());
    if (p.bytes.size() == kH2Preface.size() &&
        std::memcmp(p.bytes.data(), kH2Preface.data(), kH2Preface.size()) == 0) {
      h2 = true;
    } else if (opt_.WsPath.empty()) {
      (void)bc->Close();
      co_return;
    }
  }
  if (h2) {
    (void)bc->SetDeadline(net::Deadline{});
    auto serve = gun::NewServerHandler(opt_.GrpcServiceName, [next](net::ConnPtr call) {
      return HoldCall(next, std::move(call));
    });
    co_await serve(bc);
    co_return;
  }
  auto req = co_await vmess::ReadUpgradeRequest(Background(), bc);
  if (!req) {
    (void)bc->Close();
    co_return;
  }
  if (PathOf(req->Target) != opt_.WsPath) {
    co_await Answer(*bc, 404, "Not Found", "404 page not found\n");
    (void)bc->Close();
    co_return;
  }
  auto ws = co_await vmess::StreamUpgradedWebsocketConn(bc, *req);
  if (!ws) {
    co_await Answer(*bc, 500, "Internal Server Error", ws.error().Message());
    (void)bc->Close();
    co_return;
  }
  (void)bc->SetWriteDeadline(net::Deadline{});
  co_await next(*ws);
}

}  // namespace quarl::listener::front
