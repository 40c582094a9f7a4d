// The VLESS server: TLS (or the VLESS encryption layer alone) on every
// listen address, optionally inside WebSocket or gRPC-style carriers; each
// request names its user by UUID, an optional flow (Vision) and a TCP, UDP
// or multiplex command.
//
//   listener::vless::VlessServer s{.Enable = true, .Listen = "127.0.0.1:443",
//                                  .Users = {{"alice", uuid, ""}},
//                                  .Certificate = pem, .PrivateKey = key};
//   auto l = listener::vless::New(s, tunnel, {});   // accepting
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
#include "proxycore/common/utils/uuid.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/front/front.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/transport/vless/encryption/encryption.h"

namespace quarl::listener::vless {

struct VlessUser {
  std::string Username{};
  std::string UUID{};
  std::string Flow{};
};

struct VlessServer {
  bool Enable = false;
  std::string Listen{};  // comma-separated addresses
  std::vector<VlessUser> Users{};
  std::string Decryption{};
  std::string WsPath{};
  std::string GrpcServiceName{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ClientAuthType{};
  std::string ClientAuthCert{};
  std::string EchKey{};
  reality::Config RealityConfig{};  // in force when its PrivateKey is set
  ::quarl::listener::MuxOption MuxOption{};
  // JSON text, member names as keys.
  std::string String() const;
};

// The users of one listener: UUID to name, name to flow. A text that is not
// a UUID stands for its name-based UUID (version 5, nil namespace).
struct Users {
  std::map<utils::UUID, std::string> names;
  std::map<std::string, std::string> flows;
  void Update(const std::vector<VlessUser>& users);
};

// Reads one request from `conn` and hands the stream on; the error says why
// a request was refused (the caller closes the stream).
boost::asio::awaitable<Result<void>> ServeRequest(const Users& users,
                                                  const handler::ListenerHandlerPtr& h,
                                                  net::ConnPtr conn);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;
  // One stream after TLS and the carriers; closed when refused.
  boost::asio::awaitable<void> HandleConn(net::ConnPtr conn);

 private:
  friend Result<std::shared_ptr<Listener>> New(const VlessServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  // The loops take what they use as arguments, taken when they are
  // spawned: they may first run after the listener is gone.
  static boost::asio::awaitable<void> ServeAccepted(std::shared_ptr<Listener> self,
                                                    net::ConnPtr c);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  VlessServer config_;
  std::vector<net::ListenerPtr> listeners_;
  Users users_;
  ::quarl::vless::encryption::ServerPtr decryption_;
  front::FrontPtr front_;
  handler::ListenerHandlerPtr handler_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-VLESS". `ex` empty:
// inbound::DefaultExecutor(). A failure closes what was opened.
Result<ListenerPtr> New(const VlessServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::vless
