// kelo-tunneld's server: the Unix socket, who each caller is (SO_PEERCRED),
// the per-user saved configuration records, the one tunnel of the machine
// and who owns it, polkit's word on start and stop, and the status events.
//
//   asio::io_context io;
//   Daemon d(io.get_executor(), {"/run/kelo/tunnel.sock", "/var/lib/kelo"}, auth, runner);
//   d.Listen();    // false with `d.error()` when the socket cannot be made
//   io.run();
//
// Access: start and stop need polkit's grant for the calling process; every
// other request is answered for the caller's own uid only; root may act for
// any uid ("uid" member) and on whoever's tunnel runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "app/tunneld/authorizer.h"
#include "app/tunneld/protocol.h"
#include "app/tunneld/runner.h"

namespace quarl::tunneld {

struct DaemonOptions {
  std::string socket_path = "/run/kelo/tunnel.sock";
  std::string state_dir = "/var/lib/kelo";
  // Root's start and stop skip polkit (tests of polkit's road turn it off).
  bool trust_root = true;
};

// The tunnel's status numbers as the application's VPN status knows them.
enum Status : int {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};

class Daemon {
 public:
  Daemon(asio::any_io_executor ex, DaemonOptions options, Authorizer& auth, TunnelRunner& runner);
  ~Daemon();
  // Binds and listens on the socket path (or adopts `fd` from socket
  // activation when >= 0) and starts accepting.
  bool Listen(int fd = -1);
  const std::string& error() const { return error_; }
  // Stops the running tunnel (shutdown of the helper).
  asio::awaitable<void> Shutdown();

  // The record store, public for the tests of its file rules.
  std::optional<ConfigRecord> LoadRecord(uid_t uid) const;
  bool SaveRecord(uid_t uid, const ConfigRecord& r) const;
  bool RemoveRecord(uid_t uid) const;

 private:
  struct Conn;
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<void> Handle(std::shared_ptr<Conn> c, Request r);
  asio::awaitable<void> HandleStart(std::shared_ptr<Conn> c, Request r, uid_t target);
  asio::awaitable<void> HandleStop(std::shared_ptr<Conn> c, Request r, uid_t target);
  asio::awaitable<std::optional<std::string>> Authorize(std::shared_ptr<Conn> c);
  void Send(const std::shared_ptr<Conn>& c, std::string line);
  void SetStatus(int status);
  int StatusFor(uid_t uid) const;
  void TunnelFailed(std::string text);
  std::string RecordPath(uid_t uid) const;

  asio::any_io_executor ex_;
  DaemonOptions options_;
  Authorizer& auth_;
  TunnelRunner& runner_;
  std::string error_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::shared_ptr<bool> alive_;

  // The one tunnel: whose it is and where it stands.
  std::optional<uid_t> owner_;
  int status_ = kDisconnected;
  bool changing_ = false;
  std::map<uid_t, std::string> last_error_;
  uint64_t next_check_ = 0;
};

void Log(std::string_view line);

}  // namespace quarl::tunneld
