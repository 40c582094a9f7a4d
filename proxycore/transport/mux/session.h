// Sessions that carry many logical streams over one connection (the
// "carrier"), and the small pieces their implementations share.
//
//   auto s = smux::NewClient(carrier, {.version = 1});
//   auto stream = co_await s->Open();        // Result<net::ConnPtr>
//   ...
//   auto peer = smux::NewServer(carrier2, {.version = 1});
//   auto in = co_await peer->Accept();       // the same stream, other side
//
// A session ends when its carrier fails, when the peer breaks the protocol
// (one debug line, the carrier is closed) or when it is closed; its streams
// then fail with ErrClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"

namespace quarl::mux {

namespace asio = boost::asio;

class Session {
 public:
  virtual ~Session() = default;
  // A new stream to the peer.
  virtual asio::awaitable<Result<net::ConnPtr>> Open() = 0;
  // The next stream the peer opened.
  virtual asio::awaitable<Result<net::ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // False once the session may not take new streams (closed, the peer went
  // away, or the stream ids are used up).
  virtual bool CanOpen() const = 0;
  // Streams open now.
  virtual size_t NumStreams() const = 0;
  // The connection the session runs on.
  virtual net::ConnPtr Carrier() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// A lock coroutines wait for; one holder at a time, waiters in no order.
class AsyncMutex {
 public:
  // False when `abort` fired before the lock was taken.
  asio::awaitable<bool> Lock(net::Event* abort);
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  bool waited_ = false;  // someone took `wake_` to wait on it
  net::EventPtr wake_ = std::make_shared<net::Event>();
};

// An event that can be waited on again and again: Notify wakes everyone
// waiting on the current one and arms a fresh one.
class Signal {
 public:
  net::EventPtr Current() const;
  void Notify();

 private:
  mutable std::mutex mu_;
  net::EventPtr ev_ = std::make_shared<net::Event>();
  // Current() was called since the last Notify: someone may wait. Without
  // it Notify has nothing to wake and keeps the event.
  mutable bool taken_ = false;
};

// The one task that writes to a carrier, on the carrier's own executor:
// frames from any thread are queued and go out in queue order, all that
// queued up while the previous carrier write ran in one write. Frames are
// copied into one queue buffer (two buffers taking turns: no allocation per
// frame in steady flow; large ones are let go when the queue runs dry).
//
//   auto w = std::make_shared<FrameWriter>(carrier);
//   w->Start();
//   auto t = w->Enqueue(head, payload);       // under the caller's lock: order
//   auto r = co_await FrameWriter::Wait(t);   // once it was written
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  struct Pending {
    net::Event done;
    std::optional<Error> err;
  };
  using Ticket = std::shared_ptr<Pending>;

  explicit FrameWriter(net::ConnPtr carrier) : carrier_(std::move(carrier)) {}
  // `on_error` runs once when a carrier write fails.
  void Start(std::function<void(const Error&)> on_error);
  // Queues `bytes`; the ticket is done once they (and everything queued
  // before) were written. An empty `bytes` waits for what is queued.
  Ticket Enqueue(std::vector<uint8_t> bytes);
  // Queues `head` followed by `payload` (both copied).
  Ticket Enqueue(std::span<const uint8_t> head, std::span<const uint8_t> payload);
  // As Enqueue, without a ticket.
  void Post(std::span<const uint8_t> head, std::span<const uint8_t> payload = {});
  static asio::awaitable<Result<void>> Wait(Ticket t);
  // Waits while more than `limit` bytes are queued (or until closed).
  // Waiters take turns: each time the loop takes the queue the longest
  // waiting one goes on (the others would find it full again at once), and
  // all of them once the queue ran dry.
  asio::awaitable<void> WaitBelow(size_t limit);
  // Fails everything queued and everything later with `why`.
  void Close(const Error& why);

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<FrameWriter> self);
  // Appends to the queue; false once closed.
  bool AppendLocked(std::span<const uint8_t> head, std::span<const uint8_t> payload);
  // The ticket of what is queued now (under the lock).
  Ticket TicketLocked();
  void WakeLocked();

  const net::ConnPtr carrier_;
  std::function<void(const Error&)> on_error_;
  std::mutex mu_;
  std::vector<uint8_t> queue_;  // bytes not taken by the loop yet
  Ticket ticket_;               // done when `queue_` was written, once asked for
  bool loop_waits_ = false;     // the loop waits for `work_`
  std::optional<Error> closed_;
  Signal work_;
  std::deque<net::EventPtr> below_;  // WaitBelow's waiters, longest waiting first
};

// A buffer of `size` bytes that is not cleared when made (payloads read
// from a carrier are written over at once).
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  static Chunk Make(size_t n) { return {std::make_unique_for_overwrite<uint8_t[]>(n), n}; }
  std::span<uint8_t> span() { return {data.get(), size}; }
};

// Received bytes of one stream, in arrival order.
class ByteQueue {
 public:
  void Push(std::vector<uint8_t> b);
  void Push(Chunk c);
  // Moves up to out.size() bytes out; returns the count.
  size_t Pop(std::span<uint8_t> out);
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear();

 private:
  // Either a vector or a chunk.
  struct Piece {
    std::vector<uint8_t> vec;
    Chunk chunk;
    const uint8_t* data() const { return chunk.data ? chunk.data.get() : vec.data(); }
    size_t size() const { return chunk.data ? chunk.size : vec.size(); }
  };
  std::deque<Piece> chunks_;
  size_t front_off_ = 0;
  size_t size_ = 0;
};

// What a session's frame reader reads its carrier through: one carrier
// read takes the heads (and payloads) of many small frames, and a large
// payload is read straight into its own buffer together with whatever
// follows it (the next head, the next payload's first bytes) in one
// vectored read. Holds at most `capacity` bytes beyond the frame being
// read. Used by one task at a time.
class CarrierReader {
 public:
  explicit CarrierReader(net::Conn& carrier, size_t capacity = 64 * 1024)
      : c_(carrier), buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), cap_(capacity) {}

  // Fills all of `out`. The carrier ending before the first byte of it is
  // ErrEOF, after some ErrUnexpectedEOF.
  asio::awaitable<Result<void>> ReadFull(std::span<uint8_t> out);
  // Reads and drops `n` bytes.
  asio::awaitable<Result<void>> Skip(size_t n);
  // Bytes read from the carrier and not taken yet.
  size_t Buffered() const { return w_ - r_; }

 private:
  // Takes up to out.size() buffered bytes; returns the count.
  size_t Take(std::span<uint8_t> out);

  net::Conn& c_;
  std::unique_ptr<uint8_t[]> buf_;
  const size_t cap_;
  size_t r_ = 0, w_ = 0;  // buffered bytes: [r_, w_)
};

// Starts session `s`: a failed carrier write ends it through `end`, and
// `read_loop` runs on the carrier's executor.
template <class S>
void StartSession(const std::shared_ptr<S>& s, void (S::*end)(std::optional<Error>),
                  FrameWriter& writer, net::Conn& carrier, asio::awaitable<void> read_loop) {
  std::weak_ptr<S> weak = s;
  writer.Start([weak, end](const Error& e) {
    if (auto s = weak.lock()) ((*s).*end)(e);
  });
  asio::co_spawn(carrier.GetExecutor(), std::move(read_loop), asio::detached);
}

// Reads and drops `n` bytes of `c`.
asio::awaitable<Result<void>> Skip(net::Conn& c, size_t n);

// What every stream of a session has: the carrier's addresses and executor,
// its own read and write deadlines, and the signals its reader and writer
// wait on.
class StreamConn : public net::Conn {
 public:
  explicit StreamConn(net::ConnPtr carrier);

  net::Socksaddr LocalAddr() const override { return carrier_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return carrier_->GetExecutor(); }

  // Wakes the stream's reader and writer.
  void Wake() {
    readable.Notify();
    writable.Notify();
  }

  Signal readable;
  Signal writable;

 protected:
  // Wait for `ev` or the read (write) deadline: false once the deadline
  // passed.
  asio::awaitable<bool> WaitRead(net::EventPtr ev);
  asio::awaitable<bool> WaitWrite(net::EventPtr ev);
  bool WriteDeadlinePassed() const;

 private:
  const net::ConnPtr carrier_;
  std::shared_ptr<net::PipeDeadline> rd_;
  std::shared_ptr<net::PipeDeadline> wd_;
};

// Streams the peer opened that nobody accepted yet. The session's lock
// guards it.
template <class Stream>
class AcceptQueue {
 public:
  size_t SizeLocked() const { return q_.size(); }
  void PushLocked(std::shared_ptr<Stream> st) {
    q_.push_back(std::move(st));
    sig_.Notify();
  }
  // Empties the queue (at the session's end).
  std::deque<std::shared_ptr<Stream>> TakeLocked() { return std::exchange(q_, {}); }
  // Wakes everyone waiting in Accept.
  void Wake() { sig_.Notify(); }

  // The next stream, as `wrap` makes a connection of it; `gone` once the
  // session is `closed` (read under `mu`) and nothing is left.
  template <class Mutex, class Wrap>
  asio::awaitable<Result<net::ConnPtr>> Accept(Mutex& mu, const bool& closed, const Error& gone,
                                               Wrap wrap) {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(mu);
        if (!q_.empty()) {
          auto st = std::move(q_.front());
          q_.pop_front();
          co_return wrap(std::move(st));
        }
        if (closed) co_return Unexpected(gone);
        ev = sig_.Current();
      }
      co_await net::WaitAny(ev.get());
    }
  }

 private:
  std::deque<std::shared_ptr<Stream>> q_;
  Signal sig_;
};

// A table of a session's streams by id that does not keep them alive.
template <class Stream>
using WeakStreams = std::map<uint32_t, std::weak_ptr<Stream>>;

// Stream `id`, or nothing; an entry whose stream is gone is dropped.
template <class Stream>
std::shared_ptr<Stream> FindLocked(WeakStreams<Stream>& streams, uint32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return nullptr;
  auto st = it->second.lock();
  if (!st) streams.erase(it);
  return st;
}

// Drops `id`'s entry when it is `st` (a stream closed here) or gone.
template <class Stream>
void ForgetLocked(WeakStreams<Stream>& streams, uint32_t id, const Stream& st) {
  auto it = streams.find(id);
  if (it != streams.end() && (it->second.expired() || it->second.lock().get() == &st)) {
    streams.erase(it);
  }
}

// The streams of the table still alive.
template <class Stream>
std::vector<std::shared_ptr<Stream>> LiveLocked(const WeakStreams<Stream>& streams) {
  std::vector<std::shared_ptr<Stream>> live;
  for (auto& [id, w] : streams) {
    if (auto st = w.lock()) live.push_back(std::move(st));
  }
  return live;
}

// What ends every `kind` session ("smux", ...) once it is marked closed: a
// debug line when `why` is more than an end of stream or a close, queued
// frames failed with `gone`, the carrier closed.
void EndSession(std::string_view kind, net::Conn& carrier, FrameWriter& writer, const Error& gone,
                const std::optional<Error>& why);

}  // namespace quarl::mux
