// An AnyTLS session: one TLS connection carrying many proxied streams as
// frames, plus settings, padding-scheme pushes and open reports.
//
// Client role (the session pool):
//   auto s = anytls::NewClientSession(tls, slot);
//   co_await s->Run();                        // settings wait for the first stream
//   auto st = co_await s->OpenStream();       // a net::Conn
// Server role (the inbound):
//   auto s = anytls::NewServerSession(tls, on_new_stream, slot);
//   co_await s->Run();                        // returns when the session ends
//   s->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/transport/anytls/frame.h"
#include "proxycore/transport/anytls/padding.h"
#include "proxycore/transport/anytls/pipe.h"
#include "proxycore/transport/anytls/util.h"

namespace quarl::anytls {

inline constexpr std::string_view kClientName = "Pandro/1.10.0";
// How long a control frame may take to leave, and how long a version-2
// client waits for the open report of a stream after the first.
inline constexpr std::chrono::seconds kControlWriteTimeout{5};
inline constexpr std::chrono::seconds kOpenReportTimeout{3};

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// One proxied connection inside a session.
class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, const SessionPtr& sess, asio::any_io_executor ex);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One call's bytes go out as one data frame, or as several when they do
  // not fit one frame's length field.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Ends the stream at once and sends the peer its close frame in the
  // background. A second call does nothing (as every connection's Close).
  Result<void> Close() override;
  // The close that waits for the close frame to leave; a later call returns
  // the error the stream was first closed with and sends nothing.
  asio::awaitable<Result<void>> closeWithError(Error err);

  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  Result<void> SetDeadline(net::Deadline d) override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // The server's report that the stream's destination is reached; sent once,
  // to version-2 peers only.
  asio::awaitable<Result<void>> HandshakeSuccess();

  uint32_t id() const { return id_; }
  // Runs once when the stream closes; the pool returns its session to idle.
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  // The peer closed the stream or the session ends: nothing is sent.
  void closeLocally();
  // First close: records `err`, ends reads and runs the hook. False when the
  // stream was closed already.
  bool MarkClosed(const Error& err);
  std::optional<Error> DieErr() const;

  const uint32_t id_;
  const std::weak_ptr<Session> sess_;
  const asio::any_io_executor ex_;
  Pipe pipe_;
  net::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;  // dieErr_, dieHook_
  bool dead_ = false;
  std::optional<Error> dieErr_;
  std::function<void()> dieHook_;
  std::atomic<bool> reported_{false};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFunc = std::function<asio::awaitable<void>(StreamPtr)>;

  Session(net::ConnPtr conn, PaddingSlotPtr padding, bool is_client, NewStreamFunc on_new_stream);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client: queues the settings and starts the receive loop, then returns.
  // Server: runs the receive loop until the session ends.
  asio::awaitable<void> Run();
  bool IsClosed() const { return die_->Fired(); }
  asio::awaitable<Result<StreamPtr>> OpenStream();
  // Ends the session and every stream in it; later calls fail with
  // ErrClosedPipe.
  Result<void> Close();

  // The pool's bookkeeping, run once by Close.
  void SetDieHook(std::function<void()> hook);
  // Fires when the session has closed.
  net::EventPtr Done() const { return die_; }
  asio::any_io_executor Executor() const { return conn_->GetExecutor(); }

  // Creation number and idle time, kept by the session pool.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince{};

  uint8_t peerVersion() const { return peerVersion_; }
  size_t StreamCount() const;

 private:
  friend class Stream;
  static asio::awaitable<void> LoopTask(SessionPtr self);
  static asio::awaitable<void> SendClose(SessionPtr s, uint32_t id);
  asio::awaitable<Result<void>> recvLoop();
  asio::awaitable<Result<void>> recvFrames();
  asio::awaitable<Result<void>> streamClosed(uint32_t id);
  asio::awaitable<Result<size_t>> writeDataFrame(uint32_t id, std::span<const uint8_t> data);
  asio::awaitable<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t id,
                                                    std::span<const uint8_t> data);
  asio::awaitable<Result<size_t>> writeConn(std::span<const uint8_t> b);
  StreamPtr newStream(uint32_t id);
  StreamPtr findStream(uint32_t id) const;
  void cancelWatchdog();

  const net::ConnPtr conn_;
  net::AsyncLock connLock_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  mutable std::shared_mutex streamLock_;
  std::atomic<uint32_t> streamId_{0};
  std::once_flag dieOnce_;
  net::EventPtr die_ = std::make_shared<net::Event>();
  std::mutex hookMu_;
  std::function<void()> dieHook_;
  std::function<void()> synDone_;
  std::mutex synDoneLock_;
  const PaddingSlotPtr padding_;
  std::atomic<uint8_t> peerVersion_{0};
  const bool isClient_;
  std::atomic<bool> sendPadding_;
  std::atomic<bool> buffering_{false};
  std::vector<uint8_t> buffer_;
  std::atomic<uint32_t> pktCounter_{0};
  const NewStreamFunc onNewStream_;
};

// The client session over a TLS connection on which the preamble was sent;
// its writes are shaped by `padding` until the scheme's stop.
SessionPtr NewClientSession(net::ConnPtr conn, PaddingSlotPtr padding);
// The server session over an accepted connection whose preamble was checked.
SessionPtr NewServerSession(net::ConnPtr conn, Session::NewStreamFunc on_new_stream,
                            PaddingSlotPtr padding);

}  // namespace quarl::anytls
