// The HTTP tunnel server in front of a sudoku listener: it classifies each
// accepted connection and either hands it back for the ordinary handshake
// (replaying what it read), serves one tunnel exchange and hands back the
// tunnel end carrying the sudoku stream, or answers and closes it. Split and
// poll sessions join many short requests into one stream through an
// in-memory pipe; a reaper drops a session no request used within its TTL.
//
//   auto ts = httpmask::NewTunnelServer({.Mode = "auto", .AuthKey = key});
//   auto h = co_await ts->HandleConn(conn);
//   if (h && h->result == httpmask::HandleResult::kStartTunnel) handshake(h->conn);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"

namespace quarl::sudoku::httpmask {

namespace asio = boost::asio;

enum class HandleResult { kPassThrough = 0, kStartTunnel = 1, kDone = 2 };

struct TunnelServerOptions {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::seconds AuthSkew{0};
  std::chrono::milliseconds PullReadTimeout{0};  // 10 s when zero
  std::chrono::milliseconds SessionTTL{0};       // 120 s when zero
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  explicit TunnelServer(TunnelServerOptions o);

  struct Handled {
    HandleResult result = HandleResult::kDone;
    net::ConnPtr conn;  // kPassThrough, kStartTunnel
  };
  // An error means the connection is done (and closed when it was answered).
  asio::awaitable<Result<Handled>> HandleConn(net::ConnPtr c);

  size_t SessionCount() const;

 private:
  struct Request;
  struct Session {
    net::ConnPtr conn;  // the server's end of the pipe
    std::chrono::steady_clock::time_point lastActive;
    bool used = false;  // found by a push or pull since it was made
  };
  asio::awaitable<Result<Handled>> handleTunnel(net::ConnPtr c, Request& req,
                                                std::string_view mode);
  asio::awaitable<Result<Handled>> authorizeSession(net::ConnPtr c);
  asio::awaitable<Result<Handled>> pull(net::ConnPtr c, const std::string& token, bool poll);
  asio::awaitable<Result<Handled>> push(net::ConnPtr c, Request& req, const std::string& token,
                                        bool poll);
  asio::awaitable<Result<Handled>> refuse(net::ConnPtr c, int code, std::string_view text);
  net::ConnPtr getSession(const std::string& token);
  void closeSession(const std::string& token);
  void reapSessionLater(std::string token, asio::any_io_executor ex);

  const std::string mode_;
  const std::string pathRoot_;
  const std::optional<tunnelAuth> auth_;
  const std::chrono::milliseconds pullReadTimeout_;
  const std::chrono::milliseconds sessionTTL_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

TunnelServerPtr NewTunnelServer(TunnelServerOptions o);

}  // namespace quarl::sudoku::httpmask
