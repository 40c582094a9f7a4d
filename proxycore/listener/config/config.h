// The settings an HTTP, SOCKS or mixed listener is opened with, and the
// accept loop those three share.
//
//   listener::AuthServer s{.Enable = true, .Listen = "127.0.0.1:7890",
//                          .AuthStore = auth::DefaultStore()};
//   auto l = listener::ProxyListener::Open(s, tunnel, {}, "DEFAULT-MIXED", HandleMixed);
//   l.value()->Address();   // "127.0.0.1:7890"
//
// With a certificate and key the port speaks TLS (client certificates as
// ClientAuthType says), with a REALITY private key it sits behind the
// REALITY front; the handshake runs on the connection's own task under the
// inbound handshake deadline.
//
// The accept loop runs the LAN access gate and the skip-auth check for
// default listeners and for listeners using the profile's users, and starts
// the handler for every admitted connection on a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/config/tls.h"
#include "proxycore/listener/tls13/reality.h"

namespace quarl::listener {

// REALITY server settings; REALITY is on when PrivateKey is not empty.
using RealityLimitFallback = reality::LimitFallback;
using RealityServerConfig = reality::Config;

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
};

// Serves one accepted connection; owns it from then on.
using ConnHandler = std::function<boost::asio::awaitable<void>(
    net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr, inbound::Additions)>;

class ProxyListener {
 public:
  // No additions: WithInName(default_name), WithSpecialRules("") and the
  // access gate. `ex` empty: inbound::DefaultExecutor().
  static Result<std::shared_ptr<ProxyListener>> Open(const AuthServer& settings,
                                                     constant::TunnelPtr tunnel,
                                                     inbound::Additions additions,
                                                     std::string default_name, ConnHandler handler,
                                                     boost::asio::any_io_executor ex = {});
  ~ProxyListener();

  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

 private:
  ProxyListener() = default;
  static boost::asio::awaitable<void> AcceptLoop(net::ListenerPtr l,
                                                 std::shared_ptr<std::atomic<bool>> closed,
                                                 AuthServer settings, constant::TunnelPtr tunnel,
                                                 inbound::Additions additions, bool is_default,
                                                 ConnHandler handler, TLSServerConfigPtr tls,
                                                 reality::BuilderPtr reality);

  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  AuthServer settings_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  bool is_default_ = false;
  ConnHandler handler_;
  TLSServerConfigPtr tls_;
  reality::BuilderPtr reality_;
};
using ProxyListenerPtr = std::shared_ptr<ProxyListener>;

// The REALITY front of a listener under the front rules: none when
// `cfg.PrivateKey` is empty; "certificate is unavailable in reality" when the
// TLS settings name a certificate and key, "client-auth is unavailable in
// reality" when they ask for client certificates; else the built front,
// whose sessions agree on an ALPN from `tls.ALPN`.
Result<reality::BuilderPtr> NewRealityFront(constant::TunnelPtr tunnel,
                                            const RealityServerConfig& cfg,
                                            const TLSServerOptions& tls);

// The REALITY handshake of one accepted connection, under the deadline its
// caller set: the proven client's session, or nullptr once the connection was
// relayed to dest (or failed; logged at debug level) and closed.
boost::asio::awaitable<net::ConnPtr> AcceptReality(net::ConnPtr conn, reality::BuilderPtr b);

// Runs `aw` on its own task on `ex`, logging (never propagating) an escaped
// exception.
void Spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> aw);

// The next accepted connection of an accept loop, or nullptr once `closed`
// is set. A failed accept (out of descriptors) is retried after 10 ms so a
// persistent failure does not spin the thread.
boost::asio::awaitable<net::ConnPtr> AcceptNext(net::ListenerPtr l,
                                                std::shared_ptr<std::atomic<bool>> closed);

// Takes one accepted connection (keep-alive already applied) and starts
// serving it on a task of its own; false when its server is gone, which
// closes the connection and ends the accept loop.
using AcceptedHandler = std::function<bool(net::ConnPtr)>;

// One accept loop per share of `l` (a split listener has one per thread,
// else `l` alone), each on its share's executor, until `closed` is set.
// The loops hold only what is passed here: a server hands a handler that
// keeps a weak reference to itself.
void StartAcceptLoops(const net::ListenerPtr& l, const std::shared_ptr<std::atomic<bool>>& closed,
                      const AcceptedHandler& serve);

}  // namespace quarl::listener
