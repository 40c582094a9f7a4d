// Many TCP streams over one handshaken sudoku connection.
//
// After the handshake the client writes the preface 0xED 0x01; then both
// sides exchange frames: a 9-byte head (type, stream id, payload length,
// big-endian) and up to 262144 payload bytes. Only the client opens
// streams (ids 1, 2, 3, ...); an open carries the stream's target address.
// There is no flow control: received data queues in its stream until read.
//
//   auto s = multiplex::NewClientSession(conn);          // read loop running
//   auto st = co_await (*s)->OpenStream(*EncodeAddress("example.com:80"));
//
//   auto srv = multiplex::NewServerSession(conn);
//   auto ev = co_await (*srv)->AcceptStream();           // stream and its open payload
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::sudoku::multiplex {

namespace asio = boost::asio;

inline constexpr uint8_t kMarker = 0xED;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t frameOpen = 1;
inline constexpr uint8_t frameData = 2;
inline constexpr uint8_t frameClose = 3;
inline constexpr uint8_t frameReset = 4;
inline constexpr size_t kHeadSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataPayload = 32768;
inline constexpr size_t kAcceptQueueSize = 256;

// Both preface bytes in one write; "nil writer" without one.
asio::awaitable<Result<void>> WritePreface(net::Conn* w);
asio::awaitable<Result<uint8_t>> ReadVersion(net::Conn& r);
// "unsupported multiplex version: <v>" for anything but 1.
Result<void> ValidateVersion(uint8_t v);

class Session;
class stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<stream>;

class stream final : public net::Conn, public std::enable_shared_from_this<stream> {
 public:
  stream(const SessionPtr& s, uint32_t id);

  // Queued data first; then the stream's close error (the closed-pipe
  // error for a local close, end of stream for the peer's).
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Data frames of at most 32768 bytes; on failure the count of bytes sent
  // in whole frames.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Ends the stream and sends the peer its close frame; always succeeds.
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  // Accepted and ignored.
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  uint32_t id() const { return id_; }

 private:
  friend class Session;
  // Marks the stream closed (first error kept, none meaning end of stream)
  // and wakes its reader; sends nothing.
  void closeNoSend(std::optional<Error> err);
  void push(std::vector<uint8_t> data);

  const std::shared_ptr<Session> session_;
  const uint32_t id_;
  const asio::any_io_executor ex_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> closeErr_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  net::EventPtr wake_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct AcceptEvent {
    StreamPtr stream;
    std::vector<uint8_t> payload;
  };

  Session(net::ConnPtr conn, bool server);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream whose open frame carries `initial`.
  asio::awaitable<Result<StreamPtr>> OpenStream(std::span<const uint8_t> initial);
  // The next stream the peer opened; servers only.
  asio::awaitable<Result<AcceptEvent>> AcceptStream();
  // Ends the session with the closed-pipe error; always succeeds.
  Result<void> Close();
  bool IsClosed() const { return closed_->Fired(); }
  // Fires when the session has ended.
  net::EventPtr Done() const { return closed_; }
  // The error that ended the session (the closed-pipe error before that).
  Error CloseErr() const;
  size_t StreamCount() const;

 private:
  friend class stream;
  friend Result<SessionPtr> NewClientSession(net::ConnPtr conn);
  friend Result<SessionPtr> NewServerSession(net::ConnPtr conn);
  void Start();
  asio::awaitable<void> readLoop();
  asio::awaitable<Result<void>> handleFrame(uint8_t type, uint32_t id, std::vector<uint8_t> payload);
  asio::awaitable<Result<void>> sendFrame(uint8_t type, uint32_t id,
                                          std::span<const uint8_t> payload);
  asio::awaitable<void> sendReset(uint32_t id, std::string_view reason);
  // Queues an accepted stream, waiting for room; false when the session
  // ended first.
  asio::awaitable<bool> queueAccept(AcceptEvent ev);
  void closeWithError(std::optional<Error> err);
  void unregister(uint32_t id);
  StreamPtr find(uint32_t id) const;

  const net::ConnPtr conn_;
  const bool server_;
  net::AsyncLock writeMu_;
  std::vector<uint8_t> frameBuf_;  // head and payload of the frame being written
  mutable std::mutex streamsMu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  uint32_t nextID_ = 0;
  std::optional<Error> closeErr_;
  // The accept queue and its signals, under streamsMu_.
  std::deque<AcceptEvent> accepts_;
  net::EventPtr acceptReady_;
  net::EventPtr acceptRoom_;
  std::once_flag closeOnce_;
  const net::EventPtr closed_ = std::make_shared<net::Event>();
};

// "nil conn" without a connection; the read loop starts at once.
Result<SessionPtr> NewClientSession(net::ConnPtr conn);
Result<SessionPtr> NewServerSession(net::ConnPtr conn);

}  // namespace quarl::sudoku::multiplex
