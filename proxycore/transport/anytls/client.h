// The AnyTLS client and its session pool: every proxied connection takes the
// newest idle session or dials a new one, opens one stream on it and writes
// the destination first; the stream's end returns the session to the pool,
// and a cleanup task closes sessions idle for too long.
//
//   auto c = anytls::NewClient(ctx, {.Password = pw, .Server = server,
//                                    .Dialer = dial, .TLSConfig = tls});
//   auto s = co_await c->CreateProxy(ctx, socks5_target);   // a net::Conn
//   c->Close();                                              // every session ends
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/anytls/padding.h"
#include "proxycore/transport/anytls/session.h"
#include "proxycore/transport/anytls/skiplist.h"
#include "proxycore/transport/anytls/util.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/vmess/tls.h"

namespace quarl::anytls {

// Check intervals and idle timeouts of this much or less mean 30 seconds.
inline constexpr std::chrono::seconds kIdleFloor{5};
inline constexpr std::chrono::seconds kIdleDefault{30};
// The preamble (hash, length, padding) is built in one buffer of this size.
inline constexpr size_t kPreambleBuffer = 16384;

namespace session {

// The pool of client sessions. A session carries one stream at a time.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `ex` runs the cleanup task; when empty, it starts on the executor of
  // the first session's connection.
  static std::shared_ptr<Client> New(ContextPtr ctx, DialOutFunc dial_out, PaddingSlotPtr padding,
                                     std::chrono::nanoseconds idle_session_check_interval,
                                     std::chrono::nanoseconds idle_session_timeout,
                                     int64_t min_idle_session, asio::any_io_executor ex = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream on the newest idle session or on a new one.
  asio::awaitable<Result<StreamPtr>> CreateStream(ContextPtr ctx);
  // Ends the cleanup task and every session, busy ones too. Later
  // CreateStream calls fail with ErrClosedPipe.
  Result<void> Close();

  // One cleanup pass as of `exp_time`: idle sessions idle since before it
  // close, except the newest `minIdleSession`.
  void idleCleanupExpTime(std::chrono::steady_clock::time_point exp_time);

  std::chrono::nanoseconds IdleSessionTimeout() const { return idleSessionTimeout_; }
  std::chrono::nanoseconds IdleSessionCheckInterval() const { return checkInterval_; }
  size_t SessionCount() const;
  size_t IdleCount() const;

 private:
  Client() = default;
  SessionPtr getIdleSession();
  asio::awaitable<Result<SessionPtr>> createSession(ContextPtr ctx);
  void idleCleanup();
  void StartCleanup(asio::any_io_executor ex);
  void ReturnToPool(const SessionPtr& s);

  ContextPtr die_;
  CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  SkipList<uint64_t, SessionPtr> idleSession_;
  mutable std::mutex idleSessionLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  mutable std::mutex sessionsLock_;
  PaddingSlotPtr padding_;
  std::chrono::nanoseconds idleSessionTimeout_{};
  std::chrono::nanoseconds checkInterval_{};
  int64_t minIdleSession_ = 0;
  std::once_flag cleanupOnce_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace session

// Dials the server's TCP connection (network "tcp").
using StreamDialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(
    ContextPtr, std::string network, net::Socksaddr destination)>;

struct ClientConfig {
  std::string Password;
  std::chrono::nanoseconds IdleSessionCheckInterval{0};
  std::chrono::nanoseconds IdleSessionTimeout{0};
  int64_t MinIdleSession = 0;
  net::Socksaddr Server{};
  StreamDialFunc Dialer{};
  vmess::TLSConfig TLSConfig{};
  // The cleanup task's executor (see session::Client::New).
  asio::any_io_executor Executor{};
};

class Client {
 public:
  Client(ContextPtr ctx, ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream through the server to `destination`, the address already
  // written on it.
  asio::awaitable<Result<net::ConnPtr>> CreateProxy(ContextPtr ctx, const socks5::Addr& destination);
  Result<void> Close();

  const session::ClientPtr& SessionClient() const { return sessionClient_; }
  const PaddingSlotPtr& Padding() const { return padding_; }

 private:
  asio::awaitable<Result<net::ConnPtr>> createOutboundTLSConnection(ContextPtr ctx);

  std::array<uint8_t, 32> passwordSha256_{};
  vmess::TLSConfig tlsConfig_;
  StreamDialFunc dialer_;
  net::Socksaddr server_;
  PaddingSlotPtr padding_;
  session::ClientPtr sessionClient_;
};

using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ContextPtr ctx, ClientConfig cfg);

// SHA-256 of the password, the key a server looks its users up by.
std::array<uint8_t, 32> PasswordHash(std::string_view password);

}  // namespace quarl::anytls
