#include "proxycore/listener/front/front.h"

#include <cstring>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/net/buffered.h"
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

// The request target's path: up to the query.
std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

Result<std::shared_ptr<Front>> New(Options opt, std::string_view bare_error, bool bare_ok) {
  if (!opt.GrpcServiceName.empty()) opt.Tls.ALPN.insert(opt.Tls.ALPN.begin(), "h2");
  if (!opt.WsPath.empty()) opt.Tls.ALPN.push_back("http/1.1");
  if (!opt.WsPath.empty() && opt.WsPath.front() != '/') {
    return Unexpected(Errorf("websocket path {} does not begin with /", opt.WsPath));
  }
  if (!opt.RealityPrivateKey.empty()) {
    if (!opt.Tls.Certificate.empty() && !opt.Tls.PrivateKey.empty()) {
      return Unexpected(Error("certificate is unavailable in reality"));
    }
    if (ClientAuthPolicy(opt.Tls) != ca::ClientAuthType::kNoClientCert) {
      return Unexpected(Error("client-auth is unavailable in reality"));
    }
    return Unexpected(Error("reality server not supported yet"));
  }
  auto tls = NewTLSServerConfig(opt.Tls);
  if (!tls) return Unexpected(tls.error());
  if (!*tls && !bare_ok) return Unexpected(Error(std::string(bare_error)));
  std::shared_ptr<Front> f(new Front());
  f->opt_ = std::move(opt);
  f->tls_ = *tls;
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
    auto serve = gun::NewServerHandler(opt_.GrpcServiceName, next);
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
