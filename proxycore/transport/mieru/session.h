// mieru sessions and the underlays that carry them.
//
// A session is one proxied byte stream (a `net::Conn`); an underlay carries
// the segments of one or more sessions, told apart by their session IDs:
//
// - over TCP (`TCPUnderlay`), one connection whose two directions are each
//   one sealed segment stream; TCP keeps the order, so no acknowledgement is
//   needed;
// - over UDP (`UDPEndpoint`), one socket; every datagram is one segment
//   sealed on its own, and each session numbers its open, data and close
//   segments per direction, acknowledges what came in order (the unack
//   sequence number of data and ack segments), holds back what it sends
//   beyond the peer's window and sends again, sealed anew, what stays
//   unacknowledged.
//
// The server side never answers what it cannot open and drops a stream or
// datagram whose nonce it has seen before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/transport/mieru/wire.h"

namespace quarl::mieru {

namespace asio = boost::asio;

// The most one UDP datagram carries of a session's bytes, so that the whole
// segment (nonce, metadata, padding, tag) stays within 1400 bytes.
inline constexpr size_t kUDPFragment = 1280;
inline constexpr uint8_t kUDPMaxPadding = 16;
// Segments a UDP session keeps in flight at most, and its receive window.
inline constexpr uint32_t kUDPWindow = 256;
// The most a TCP data segment carries (below the 32768 limit, keeping the
// segments of several sessions interleaved).
inline constexpr size_t kTCPFragment = 16384;
inline constexpr uint8_t kTCPMaxPadding = 32;
// Bytes a session holds for its reader before the underlay stops reading
// (TCP) or stops taking new segments (UDP).
inline constexpr size_t kSessionBuffer = 4 << 20;

// An event that can be raised again and again: waiters take the current one.
class Signal {
 public:
  net::EventPtr Wait() const;
  void Raise();

 private:
  mutable std::mutex mu_;
  net::EventPtr ev_ = std::make_shared<net::Event>();
};

// One session's way out: the underlay side a session writes through.
class Link {
 public:
  virtual ~Link() = default;
  // Sends the bytes as data segments; waits while the peer's window is full.
  virtual asio::awaitable<Result<void>> Send(std::span<const uint8_t> data) = 0;
  // Sends the open request with its first bytes (client only).
  virtual asio::awaitable<Result<void>> Open(std::span<const uint8_t> payload) = 0;
  // Asks the peer to close the session; in the background.
  virtual void Close() = 0;
  virtual net::Socksaddr LocalAddr() const = 0;
  virtual net::Socksaddr RemoteAddr() const = 0;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session final : public net::Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(uint32_t id, std::string user, asio::any_io_executor ex);
  ~Session() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends the peer a close request; reads and writes end with ErrClosed.
  Result<void> Close() override;
  // A session has no half-close: the write side stays open until Close, so
  // that the other direction is not cut short.
  Result<void> CloseWrite() override { return {}; }
  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // The client's open request with its first bytes.
  asio::awaitable<Result<void>> Open(std::span<const uint8_t> payload);

  uint32_t ID() const { return id_; }
  // The authenticated user (server), or the user this client is.
  const std::string& User() const { return user_; }

  // The underlay's side.
  void Attach(std::shared_ptr<Link> link);
  void Deliver(std::span<const uint8_t> bytes);
  // The peer closed the session: readers get end of stream after what is
  // buffered.
  void PeerClosed();
  // The underlay failed: reads and writes fail with `err`.
  void Fail(const Error& err);
  size_t Buffered() const;
  // Raised whenever the reader took bytes.
  const Signal& Drained() const { return drained_; }
  bool IsClosed() const { return closed_.load(); }

 private:
  const uint32_t id_;
  const std::string user_;
  const asio::any_io_executor ex_;
  std::shared_ptr<Link> link_;
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> inbox_;
  size_t head_ = 0;  // bytes of inbox_.front() already read
  size_t buffered_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
  std::atomic<bool> closed_{false};
  Signal arrived_;
  Signal drained_;
  net::EventPtr closedEv_ = std::make_shared<net::Event>();
  net::PipeDeadline readDeadline_, writeDeadline_;
};

// Called for every session a client opened on a server's underlay (the
// open request's first bytes already delivered to it).
using OnSession = std::function<void(SessionPtr)>;

// What an underlay counts on from its owner.
class UnderlayBase {
 public:
  virtual ~UnderlayBase() = default;
  virtual bool IsClosed() const = 0;
  virtual size_t SessionCount() const = 0;
  virtual void Close() = 0;
  // Opens a session (client): registers it and attaches its link; its open
  // request goes out with the session's Open.
  virtual Result<SessionPtr> NewSession() = 0;
};

// One TCP connection. The client knows its key; the server learns it (and
// the user) from the first segment.
class TCPUnderlay final : public UnderlayBase, public std::enable_shared_from_this<TCPUnderlay> {
 public:
  static std::shared_ptr<TCPUnderlay> NewClient(net::ConnPtr conn,
                                                std::shared_ptr<UserKeys> keys);
  static std::shared_ptr<TCPUnderlay> NewServer(net::ConnPtr conn, KeyFinder finder,
                                                std::shared_ptr<ReplayCache> replay,
                                                OnSession on_session);
  ~TCPUnderlay() override;

  // Reads segments until the connection ends; started once.
  void Start();
  bool IsClosed() const override { return closed_.load(); }
  size_t SessionCount() const override;
  void Close() override;
  Result<SessionPtr> NewSession() override;
  // Fires once the underlay has closed.
  net::EventPtr Done() const { return done_; }

 private:
  class StreamLink;
  TCPUnderlay(net::ConnPtr conn, bool client, KeyFinder finder);
  static asio::awaitable<void> ReadLoop(std::shared_ptr<TCPUnderlay> self);
  asio::awaitable<Result<void>> Handle(Segment s);
  asio::awaitable<Result<void>> Send(Metadata m, std::span<const uint8_t> payload);
  void SendLater(Metadata m);
  void Forget(uint32_t id);
  SessionPtr Find(uint32_t id) const;
  void Fail(const Error& err);
  // Fail once closed_ is set.
  void Teardown(const Error& err);

  const net::ConnPtr conn_;
  const bool client_;
  std::shared_ptr<UserKeys> keys_;
  std::shared_ptr<ReplayCache> replay_;
  OnSession onSession_;
  std::optional<StreamSealer> sealer_;
  StreamOpener opener_;
  std::string user_;
  net::AsyncLock writeMu_;
  mutable std::mutex mu_;
  std::map<uint32_t, SessionPtr> sessions_;
  std::atomic<bool> closed_{false};
  net::EventPtr done_ = std::make_shared<net::Event>();
};

// One UDP socket with the sessions of one client (client side), or of every
// client that reaches it (server side).
class UDPEndpoint final : public UnderlayBase, public std::enable_shared_from_this<UDPEndpoint> {
 public:
  using Clock = std::chrono::steady_clock;
  // `server` is where the client's datagrams go.
  static std::shared_ptr<UDPEndpoint> NewClient(net::PacketConnPtr pc, net::Socksaddr server,
                                                std::shared_ptr<UserKeys> keys);
  static std::shared_ptr<UDPEndpoint> NewServer(net::PacketConnPtr pc, KeyFinder finder,
                                                std::shared_ptr<ReplayCache> replay,
                                                OnSession on_session);
  ~UDPEndpoint() override;

  // Starts the read and retransmission tasks.
  void Start();
  bool IsClosed() const override { return closed_.load(); }
  size_t SessionCount() const override;
  void Close() override;
  Result<SessionPtr> NewSession() override;
  net::Socksaddr LocalAddr() const { return pc_->LocalAddr(); }
  // Datagrams sent again so far (tests watch the retransmission with it).
  uint64_t Resent() const { return resent_.load(); }

 private:
  struct Flow;
  class FlowLink;
  UDPEndpoint(net::PacketConnPtr pc, bool client, KeyFinder finder);
  static asio::awaitable<void> ReadLoop(std::shared_ptr<UDPEndpoint> self);
  static asio::awaitable<void> TimerLoop(std::shared_ptr<UDPEndpoint> self);
  void Handle(OpenedDatagram d, const net::Socksaddr& from);
  // Applies the segments that are now in order.
  void Advance(const std::shared_ptr<Flow>& f, std::vector<Segment>& ready);
  void Acked(Flow& f, uint32_t unack, uint16_t window);
  // Puts a sequenced segment into flight (the caller checked the window).
  void Queue(const std::shared_ptr<Flow>& f, Metadata m, std::vector<uint8_t> payload);
  void SendNow(const std::shared_ptr<Flow>& f, Metadata m, std::span<const uint8_t> payload);
  void SendAck(const std::shared_ptr<Flow>& f);
  void Emit(std::vector<uint8_t> datagram, net::Socksaddr to);
  void Finish(const std::shared_ptr<Flow>& f, std::optional<Error> err);
  asio::awaitable<Result<void>> SendData(std::shared_ptr<Flow> f, std::span<const uint8_t> data);
  void Tick(Clock::time_point now);
  // Close once closed_ is set.
  void Shutdown();

  const net::PacketConnPtr pc_;
  const bool client_;
  KeyFinder finder_;
  net::Socksaddr server_;
  std::shared_ptr<UserKeys> keys_;
  std::shared_ptr<ReplayCache> replay_;
  OnSession onSession_;
  mutable std::mutex mu_;
  // By user and session ID.
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<Flow>> flows_;
  net::AsyncLock writeMu_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> resent_{0};
  net::EventPtr done_ = std::make_shared<net::Event>();
};

// A random session ID that is not 0.
uint32_t NewSessionID();

}  // namespace quarl::mieru
