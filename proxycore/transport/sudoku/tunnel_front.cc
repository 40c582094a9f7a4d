#include "proxycore/transport/sudoku/tunnel_front.h"

#include "proxycore/transport/sudoku/crypto/keys.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

bool httpTunnelMode(std::string_view mode) {
  std::string m = obfs::ToLowerASCII(obfs::TrimWhiteSpace(mode));
  return m == "stream" || m == "poll" || m == "auto";
}

bool httpTunnelReuse(std::string_view multiplex) {
  std::string m = obfs::ToLowerASCII(obfs::TrimWhiteSpace(multiplex));
  return m == "on" || m == "auto";
}

namespace {

Result<void> CheckClient(const ProtocolConfig* cfg) {
  if (!cfg) return Unexpected(Error("config is required"));
  if (cfg->DisableHTTPMask) return Unexpected(Error("http mask is disabled"));
  if (!httpTunnelMode(cfg->HTTPMaskMode)) {
    return Unexpected(Errorf("http-mask-mode={} does not use http tunnel", obfs::Quote(cfg->HTTPMaskMode)));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string server,
                                                                const ProtocolConfig* cfg,
                                                                httpmask::DialFunc dial,
                                                                httpmask::UpgradeFunc upgrade) {
  if (auto c = CheckClient(cfg); !c) co_return Unexpected(c.error());
  httpmask::TunnelDialOptions o;
  o.Mode = cfg->HTTPMaskMode;
  o.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  o.HostOverride = cfg->HTTPMaskHost;
  o.PathRoot = cfg->HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg->Key);
  o.Upgrade = std::move(upgrade);
  o.Multiplex = cfg->HTTPMaskMultiplex;
  o.Dial = std::move(dial);
  co_return co_await httpmask::DialTunnel(std::move(ctx), std::move(server), std::move(o));
}

Result<HTTPMaskTunnelClientPtr> NewHTTPMaskTunnelClient(std::string server, const ProtocolConfig* cfg,
                                                        httpmask::DialFunc dial) {
  if (auto c = CheckClient(cfg); !c) return Unexpected(c.error());
  if (!httpTunnelReuse(cfg->HTTPMaskMultiplex)) {
    return Unexpected(
        Errorf("http-mask-multiplex={} does not enable reuse", obfs::Quote(cfg->HTTPMaskMultiplex)));
  }
  auto tc = httpmask::NewTunnelClient(server, cfg->HTTPMaskTLSEnabled, cfg->HTTPMaskHost, std::move(dial), 0);
  if (!tc) return Unexpected(tc.error());
  return std::make_shared<HTTPMaskTunnelClient>(cfg->HTTPMaskMode, cfg->HTTPMaskPathRoot,
                                                ClientAEADSeed(cfg->Key), *tc);
}

boost::asio::awaitable<Result<net::ConnPtr>> HTTPMaskTunnelClient::Dial(ContextPtr ctx,
                                                                        httpmask::UpgradeFunc upgrade) const {
  if (!client) co_return Unexpected(Error("nil httpmask tunnel client"));
  httpmask::TunnelDialOptions o;
  o.Mode = mode;
  o.PathRoot = pathRoot;
  o.AuthKey = authKey;
  o.Upgrade = std::move(upgrade);
  co_return co_await client->DialTunnel(std::move(ctx), std::move(o));
}

void HTTPMaskTunnelClient::CloseIdleConnections() const {
  if (client) client->CloseIdleConnections();
}

std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(const ProtocolConfig* cfg) {
  httpmask::TunnelServerPtr ts;
  if (cfg && !cfg->DisableHTTPMask && httpTunnelMode(cfg->HTTPMaskMode)) {
    ts = httpmask::NewTunnelServer(
        {.Mode = cfg->HTTPMaskMode, .PathRoot = cfg->HTTPMaskPathRoot, .AuthKey = cfg->Key});
  }
  return std::make_shared<HTTPMaskTunnelServer>(cfg, std::move(ts));
}

boost::asio::awaitable<Result<HTTPMaskTunnelServer::Wrapped>> HTTPMaskTunnelServer::WrapConn(
    net::ConnPtr c) const {
  if (!c) co_return Unexpected(Error("nil conn"));
  if (!ts) co_return Wrapped{c, std::nullopt, false};
  auto h = co_await ts->HandleConn(c);
  if (!h) co_return Unexpected(h.error());
  switch (h->result) {
    case httpmask::HandleResult::kPassThrough:
      co_return Wrapped{h->conn, std::nullopt, false};
    case httpmask::HandleResult::kStartTunnel: {
      ProtocolConfig copy = *cfg;
      copy.DisableHTTPMask = true;
      co_return Wrapped{h->conn, std::move(copy), false};
    }
    case httpmask::HandleResult::kDone:
      break;
  }
  co_return Wrapped{nullptr, std::nullopt, true};
}

}  // namespace quarl::sudoku
