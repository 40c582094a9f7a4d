// The AnyTLS server: TLS on every listen address, each client proving itself
// with the SHA-256 of a user's password in its first bytes, then one AnyTLS
// session per connection whose streams go to the routing engine.
//
//   listener::anytls::AnyTLSServer s{.Enable = true, .Listen = "127.0.0.1:8443",
//                                    .Users = {{"alice", "pw"}},
//                                    .Certificate = pem, .PrivateKey = key};
//   auto l = listener::anytls::New(s, tunnel, {});   // accepting
//   l.value()->Close();
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/tls.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/transport/anytls/padding.h"

namespace quarl::listener::anytls {

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  // comma-separated addresses
  std::map<std::string, std::string> Users;  // user name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;  // empty: the built-in scheme
  // JSON text, member names as keys.
  std::string String() const;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  // The listen sockets close; sessions already running go on until they end.
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;
  // One accepted, decrypted connection: the preamble from its first read,
  // then the session until it ends. The connection is closed on return.
  boost::asio::awaitable<void> HandleConn(net::ConnPtr conn, handler::ListenerHandlerPtr h);

 private:
  friend Result<std::shared_ptr<Listener>> New(const AnyTLSServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  boost::asio::awaitable<void> Serve(net::ConnPtr raw, handler::ListenerHandlerPtr h);
  boost::asio::awaitable<void> AcceptLoop(net::ListenerPtr l, handler::ListenerHandlerPtr h);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  AnyTLSServer config_;
  std::vector<net::ListenerPtr> listeners_;
  TLSServerConfigPtr tls_;
  std::map<std::array<uint8_t, 32>, std::string> users_;
  ::quarl::anytls::PaddingSlotPtr padding_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of `config.Listen`. No additions: in-name
// "DEFAULT-ANYTLS". `ex` empty: inbound::DefaultExecutor().
Result<ListenerPtr> New(const AnyTLSServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::anytls
