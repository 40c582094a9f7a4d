#include "proxycore/listener/config/config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/log/log.h"

namespace quarl::listener {

namespace asio = boost::asio;

void Spawn(asio::any_io_executor ex, asio::awaitable<void> aw) {
  asio::co_spawn(ex, std::move(aw), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Errorln("inbound task failed: {}", ex.what());
    } catch (...) {
      log::Errorln("inbound task failed");
    }
  });
}

namespace {

// The handshake runs on the connection's task so that a slow client holds
// up nobody else; the handler sees the decrypted stream.
asio::awaitable<void> ServeTLS(net::ConnPtr conn, TLSServerConfigPtr tls, ConnHandler handler,
                               constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                               inbound::Additions additions) {
  (void)conn->SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  auto t = co_await TLSServer(conn, std::move(tls));
  if (!t) {
    log::Debugln("[TLS] {} handshake failed: {}", conn->RemoteAddr().String(), t.error().Message());
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(net::Deadline{});
  co_await handler(std::move(*t), std::move(tunnel), std::move(store), std::move(additions));
}

// Proven clients reach the handler over their REALITY session; the front
// relays everyone else to its dest.
asio::awaitable<void> ServeReality(net::ConnPtr conn, reality::BuilderPtr b, ConnHandler handler,
                                   constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                                   inbound::Additions additions) {
  (void)conn->SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  net::ConnPtr t = co_await AcceptReality(conn, std::move(b));
  if (!t) co_return;
  (void)conn->SetDeadline(net::Deadline{});
  co_await handler(std::move(t), std::move(tunnel), std::move(store), std::move(additions));
}

}  // namespace

Result<reality::BuilderPtr> NewRealityFront(constant::TunnelPtr tunnel,
                                            const RealityServerConfig& cfg,
                                            const TLSServerOptions& tls) {
  if (cfg.PrivateKey.empty()) return reality::BuilderPtr{};
  if (!tls.Certificate.empty() && !tls.PrivateKey.empty()) {
    return Unexpected(Error("certificate is unavailable in reality"));
  }
  if (ClientAuthPolicy(tls) != ca::ClientAuthType::kNoClientCert) {
    return Unexpected(Error("client-auth is unavailable in reality"));
  }
  auto b = reality::Build(std::move(tunnel), cfg);
  if (b) (*b)->ALPN = tls.ALPN;
  return b;
}

asio::awaitable<net::ConnPtr> AcceptReality(net::ConnPtr conn, reality::BuilderPtr b) {
  auto t = co_await reality::Handshake(conn, b);
  if (!t) {
    if (!reality::IsRelayed(t.error())) {
      log::Debugln("[REALITY] {} handshake failed: {}", conn->RemoteAddr().String(),
                   t.error().Message());
    }
    co_return nullptr;
  }
  co_return std::move(*t);
}

Result<ProxyListenerPtr> ProxyListener::Open(const AuthServer& settings, constant::TunnelPtr tunnel,
                                             inbound::Additions additions, std::string default_name,
                                             ConnHandler handler, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  bool is_default = additions.empty();
  if (is_default) {
    additions = {inbound::WithInName(std::move(default_name)), inbound::WithSpecialRules("")};
  }
  auto l = inbound::ListenContext(ex, "tcp", settings.Listen, /*plain=*/false, /*spread=*/true,
                                  /*keep_alive=*/true);
  if (!l) return Unexpected(l.error());
  auto fail = [&](Error e) -> Result<ProxyListenerPtr> {
    (void)(*l)->Close();
    return Unexpected(std::move(e));
  };
  TLSServerOptions topt{.Certificate = settings.Certificate,
                        .PrivateKey = settings.PrivateKey,
                        .ClientAuthType = settings.ClientAuthType,
                        .ClientAuthCert = settings.ClientAuthCert,
                        .EchKey = settings.EchKey};
  auto tls = NewTLSServerConfig(topt);
  if (!tls) return fail(tls.error());
  reality::BuilderPtr reality_builder;
  if (!settings.RealityConfig.PrivateKey.empty()) {
    if (*tls) return fail(Error("certificate is unavailable in reality"));
    auto r = NewRealityFront(tunnel, settings.RealityConfig, topt);
    if (!r) return fail(r.error());
    reality_builder = std::move(*r);
  }
  std::shared_ptr<ProxyListener> pl(new ProxyListener());
  pl->listener_ = *l;
  pl->addr_ = settings.Listen;
  pl->settings_ = settings;
  if (!pl->settings_.AuthStore) pl->settings_.AuthStore = auth::DefaultStore();
  pl->tunnel_ = std::move(tunnel);
  pl->additions_ = std::move(additions);
  pl->is_default_ = is_default;
  pl->handler_ = std::move(handler);
  pl->tls_ = std::move(*tls);
  pl->reality_ = std::move(reality_builder);
  // A split listener gets an accept loop per share, each on its own thread.
  auto shards = pl->listener_->Shards();
  if (shards.empty()) shards = {pl->listener_};
  for (const auto& s : shards) {
    Spawn(s->GetExecutor(), AcceptLoop(s, pl->closed_, pl->settings_, pl->tunnel_, pl->additions_,
                                       pl->is_default_, pl->handler_, pl->tls_, pl->reality_));
  }
  return pl;
}

ProxyListener::~ProxyListener() { (void)Close(); }

std::string ProxyListener::Address() const { return listener_->Addr().String(); }

Result<void> ProxyListener::Close() {
  closed_->store(true);
  return listener_->Close();
}

asio::awaitable<net::ConnPtr> AcceptNext(net::ListenerPtr l,
                                         std::shared_ptr<std::atomic<bool>> closed) {
  for (;;) {
    auto c = co_await l->Accept();
    if (c) co_return std::move(*c);
    if (closed->load()) co_return nullptr;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    if (closed->load()) co_return nullptr;
  }
}

namespace {

// The state lives in the parameters, copied into the frame when spawned.
asio::awaitable<void> AcceptEach(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed,
                                 AcceptedHandler serve) {
  for (;;) {
    net::ConnPtr conn = co_await AcceptNext(l, closed);
    if (!conn) co_return;
    inbound::ApplyAcceptedKeepAlive(conn.get());
    if (!serve(conn)) {
      (void)conn->Close();
      co_return;
    }
  }
}

}  // namespace

void StartAcceptLoops(const net::ListenerPtr& l, const std::shared_ptr<std::atomic<bool>>& closed,
                      const AcceptedHandler& serve) {
  auto shards = l->Shards();
  if (shards.empty()) shards = {l};
  for (const auto& s : shards) Spawn(s->GetExecutor(), AcceptEach(s, closed, serve));
}

asio::awaitable<void> ProxyListener::AcceptLoop(net::ListenerPtr self_listener,
                                                std::shared_ptr<std::atomic<bool>> closed,
                                                AuthServer settings, constant::TunnelPtr tunnel,
                                                inbound::Additions additions, bool is_default,
                                                ConnHandler handler, TLSServerConfigPtr tls,
                                                reality::BuilderPtr reality) {
  for (;;) {
    net::ConnPtr conn = co_await AcceptNext(self_listener, closed);
    if (!conn) co_return;
    auth::AuthStorePtr store = settings.AuthStore;
    if (is_default || store == auth::DefaultStore()) {
      auto remote = conn->RemoteAddr();
      if (!inbound::IsRemoteAddrDisAllowed(remote)) {
        (void)conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(remote)) store = auth::NoAuthStore();
    }
    inbound::ApplyAcceptedKeepAlive(conn.get());
    if (tls) {
      Spawn(conn->GetExecutor(), ServeTLS(conn, tls, handler, tunnel, store, additions));
      continue;
    }
    if (reality) {
      Spawn(conn->GetExecutor(), ServeReality(conn, reality, handler, tunnel, store, additions));
      continue;
    }
    Spawn(conn->GetExecutor(), handler(conn, tunnel, store, additions));
  }
}

}  // namespace quarl::listener
