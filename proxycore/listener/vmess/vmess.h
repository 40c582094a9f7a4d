// The VMess server: plain TCP, TLS, or WebSocket and gRPC-style carriers on
// every listen address; each client opens with an AEAD request header whose
// authentication ID names its user, then the chunked body in both
// directions (TCP relay, UDP with one destination per stream, or Mux.Cool).
//
//   listener::VmessServer s{.Enable = true, .Listen = "127.0.0.1:10086",
//                           .Users = {{"alice", uuid, 0}}};
//   auto l = listener::vmess::New(s, tunnel, {});   // accepting
//   l.value()->Close();
//
// Users with an alter ID above 0 may also send the legacy header
// (HMAC-MD5 of the time under their id or one of the alter ids derived from
// it, the command section under AES-128-CFB) with any body security,
// "aes-128-cfb" included; the answer then takes the legacy form too.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/front/front.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace quarl::listener::vmess {

// The opened command section of a request (checksum last): the body keys,
// options, security, command and destination, or why it is refused.
// `legacy`: the section came under the legacy header, where security 0
// and 1 name the CFB body.
Result<::quarl::vmess::RequestHeader> ParseCommand(std::span<const uint8_t> section,
                                                   bool legacy = false);

// The users of one server and the authentication IDs seen lately.
class Service {
 public:
  struct User {
    std::string name;
    ::quarl::vmess::Key16 cmd_key;
    std::shared_ptr<crypto::AESBlock> auth_block;
  };
  static Result<std::shared_ptr<Service>> New(const std::vector<VmessUser>& users);
  // Reads one request from `conn` and hands the stream on; the error says
  // why it was refused (the caller closes the stream).
  boost::asio::awaitable<Result<void>> Serve(const handler::ListenerHandlerPtr& h,
                                             net::ConnPtr conn);
  // The user whose key opens `auth_id` at a time within two minutes of
  // now; nothing for an unknown or replayed ID.
  const User* Authenticate(const ::quarl::vmess::Key16& auth_id);
  // The user with alter IDs whose id (or an alter id) gives `auth` as a
  // legacy authentication for a time within two minutes of now, and that
  // time.
  std::optional<std::pair<const User*, int64_t>> LegacyAuthenticate(
      const ::quarl::vmess::Key16& auth);
  // False when a legacy request with the same body key and IV was served
  // within the last four minutes (a replay).
  bool LegacySessionFresh(const ::quarl::vmess::RequestHeader& req);

 private:
  struct LegacyID {
    size_t user;  // index into users_
    utils::UUID id;
  };
  std::vector<User> users_;
  std::vector<LegacyID> legacy_ids_;
  std::mutex mu_;
  std::map<::quarl::vmess::Key16, int64_t> seen_;  // auth ID to its time
  int64_t last_sweep_ = 0;
  // Legacy authentications to (user index, time); the table covers the
  // seconds up to `legacy_to_`.
  std::map<::quarl::vmess::Key16, std::pair<size_t, int64_t>> legacy_hashes_;
  int64_t legacy_to_ = 0;
  std::map<std::array<uint8_t, 32>, int64_t> legacy_sessions_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;
  // One stream after TLS and the carriers; closed when refused.
  boost::asio::awaitable<void> HandleConn(net::ConnPtr conn);

 private:
  friend Result<std::shared_ptr<Listener>> New(const VmessServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  // The loops take what they use as arguments, taken when they are
  // spawned: they may first run after the listener is gone.
  static boost::asio::awaitable<void> ServeAccepted(std::shared_ptr<Listener> self,
                                                    net::ConnPtr c);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  VmessServer config_;
  std::vector<net::ListenerPtr> listeners_;
  std::shared_ptr<Service> service_;
  front::FrontPtr front_;
  handler::ListenerHandlerPtr handler_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-VMESS". `ex` empty:
// inbound::DefaultExecutor(). A failure closes what was opened.
Result<ListenerPtr> New(const VmessServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::vmess
