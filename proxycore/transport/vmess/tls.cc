#include "proxycore/transport/vmess/tls.h"

#include "proxycore/component/ca/ca.h"
#include "proxycore/component/ech/ech.h"
#include "proxycore/component/tls/hello.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/component/tls/uclient.h"

namespace quarl::vmess {

namespace asio = boost::asio;

asio::awaitable<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn,
                                                    TLSConfig cfg) {
  Result<ca::TLSConfigPtr> tls_cfg = cfg.Completed;
  if (cfg.Completed) {
    if (cfg.Completed->ServerName.empty() && !cfg.Host.empty()) {
      auto copy = std::make_shared<ca::TLSConfig>(*cfg.Completed);
      copy->ServerName = cfg.Host;
      tls_cfg = copy;
    }
  } else {
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = cfg.Host;
    base->InsecureSkipVerify = cfg.SkipCertVerify;
    tls_cfg = ca::GetTLSConfig({.TLSConfig = base,
                                .Fingerprint = cfg.FingerPrint,
                                .ZeroTrust = false,
                                .Certificate = cfg.Certificate,
                                .PrivateKey = cfg.PrivateKey});
    if (!tls_cfg) co_return Unexpected(tls_cfg.error());
  }

  auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  if (cfg.Reality) {
    if (!found) co_return Unexpected(Error("REALITY requires a client fingerprint to be set"));
    auto r = co_await tls::GetRealityConn(ctx, conn, id, (*tls_cfg)->ServerName, *cfg.Reality);
    if (!r) co_return Unexpected(r.error());
    co_return net::ConnPtr(*r);
  }
  if (!found && !cfg.ECH) co_return co_await tls::Client(ctx, conn, *tls_cfg, cfg.NextProtos);

  // ECH without a fingerprint still needs the own client: the standard one
  // cannot seal a hello.
  if (!found) id = tls::GetFingerprint("chrome").first;
  auto ucfg = tls::UConfig(*tls_cfg, cfg.NextProtos);
  if (cfg.ECH) {
    auto source = std::make_shared<ech::Config>(ech::Config{std::move(cfg.ECH)});
    if (auto r = co_await ech::ClientHandleUTLS(source, ctx, ucfg); !r) {
      co_return Unexpected(r.error());
    }
  }
  auto u = tls::UClient(conn, std::move(ucfg), id);
  if (!u) co_return Unexpected(u.error());
  if (cfg.HTTP11Hello) {
    if (auto b = tls::BuildWebsocketHandshakeState(**u); !b) co_return Unexpected(b.error());
  }
  if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
  co_return net::ConnPtr(*u);
}

}  // namespace quarl::vmess
