// The Trojan server: TLS (or a Shadowsocks AEAD layer) on every listen
// address, optionally inside WebSocket or gRPC-style carriers; each client
// proves itself with the SHA-224 hex of a user's password, then asks for a
// TCP relay, a UDP association or an smux session of further requests.
//
//   listener::trojan::TrojanServer s{.Enable = true, .Listen = "127.0.0.1:443",
//                                    .Users = {{"alice", "pw"}},
//                                    .Certificate = pem, .PrivateKey = key};
//   auto l = listener::trojan::New(s, tunnel, {});   // accepting
//   l.value()->Close();
#pragma once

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
#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/front/front.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/transport/shadowsocks/core/core.h"

namespace quarl::listener::trojan {

struct TrojanUser {
  std::string Username{};
  std::string Password{};
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method{};
  std::string Password{};
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen{};  // comma-separated addresses
  std::vector<TrojanUser> Users{};
  std::string WsPath{};
  std::string GrpcServiceName{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ClientAuthType{};
  std::string ClientAuthCert{};
  std::string EchKey{};
  reality::Config RealityConfig{};  // in force when its PrivateKey is set
  ::quarl::listener::MuxOption MuxOption{};
  ::quarl::listener::trojan::TrojanSSOption TrojanSSOption{};
  // JSON text, member names as keys.
  std::string String() const;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  // Stops accepting; connections already accepted go on.
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;
  // One decrypted stream (after TLS and the carriers); closed on return.
  boost::asio::awaitable<void> HandleConn(net::ConnPtr conn);

 private:
  friend Result<std::shared_ptr<Listener>> New(const TrojanServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  // The loops take what they use as arguments, taken when they are
  // spawned: they may first run after the listener is gone.
  static boost::asio::awaitable<void> ServeAccepted(std::shared_ptr<Listener> self,
                                                    net::ConnPtr c);
  boost::asio::awaitable<void> Request(net::ConnPtr conn, std::string user, bool in_mux);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  TrojanServer config_;
  std::vector<net::ListenerPtr> listeners_;
  std::map<std::string, std::string, std::less<>> keys_;  // 56-byte key to user name
  core::CipherPtr cipher_;
  front::FrontPtr front_;
  handler::ListenerHandlerPtr handler_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-TROJAN". `ex` empty:
// inbound::DefaultExecutor(). A failure closes what was opened.
Result<ListenerPtr> New(const TrojanServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::trojan
