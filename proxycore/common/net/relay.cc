#include "proxycore/common/net/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/read_waiter.h"
#include "proxycore/common/net/scratch_writer.h"
#include "proxycore/common/net/tcp_conn.h"

namespace quarl::net {

namespace {

std::atomic<bool> g_splice{true};

// A direction starts with a small buffer; one whose reads fill it (a bulk
// transfer) moves to a large one, so a download costs an eighth of the
// reads, writes, wake-ups and seals per byte, and goes back to the small
// one once a read brings less than a quarter of that. A connection that
// only trickles holds the small one alone.
constexpr size_t kCopyBufferSize = 32 * 1024;
constexpr size_t kBulkBufferSize = 256 * 1024;

// Relay buffers are reused across connections so a busy relay allocates
// nothing in steady state.
class BufferCache {
 public:
  BufferCache(size_t size, size_t keep) : size_(size), keep_(keep) {}
  size_t Size() const { return size_; }
  std::unique_ptr<uint8_t[]> Get() {
    in_use_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(size_);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const size_t size_;
  const size_t keep_;
  std::atomic<size_t> in_use_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

BufferCache& Buffers(bool bulk) {
  static BufferCache small(kCopyBufferSize, 256);
  static BufferCache large(kBulkBufferSize, 32);
  return bulk ? large : small;
}

// The counting functions gathered while stepping past replaceable layers.
class Counters {
 public:
  void Add(Conn::ByteCounter f) {
    if (f) fns_.push_back(std::move(f));
  }
  void operator()(size_t n) const {
    for (const auto& f : fns_) f(n);
  }
  bool empty() const { return fns_.empty(); }

 private:
  std::vector<Conn::ByteCounter> fns_;
};

// splice(2) moves bytes through a pipe. A direction holds one only while
// bytes are in flight and hands it back to its thread's pool as soon as the
// source runs dry, so an idle relayed connection costs just its two sockets
// and a busy relay reuses a few pipes instead of making two per connection.
constexpr int kPipeSize = 256 * 1024;
constexpr size_t kPooledPipes = 16;

struct SplicePipe {
  int rd = -1;
  int wr = -1;
  explicit operator bool() const { return rd >= 0; }
};

class PipePool {
 public:
  PipePool() = default;
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool() {
    for (auto p : free_) Close(p);
  }
  Result<SplicePipe> Get() {
    if (!free_.empty()) {
      auto p = free_.back();
      free_.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Unexpected(Error::FromErrno(errno));
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    return SplicePipe{fds[0], fds[1]};
  }
  // Only an empty pipe may come back: leftover bytes would reach the next
  // connection that takes it.
  void Put(SplicePipe p, size_t inpipe) {
    if (inpipe == 0 && free_.size() < kPooledPipes) {
      free_.push_back(p);
    } else {
      Close(p);
    }
  }

 private:
  static void Close(SplicePipe p) {
    ::close(p.rd);
    ::close(p.wr);
  }
  std::vector<SplicePipe> free_;
};

// A coroutine may resume on another thread of a multi-threaded executor;
// every Get and Put uses the pool of the thread it runs on at that moment.
PipePool& Pipes() {
  thread_local PipePool pool;
  return pool;
}

// splice(2) into a socket whose peer has gone raises SIGPIPE (there is no
// MSG_NOSIGNAL for it), and the default action would end the whole process
// because one remote end reset. A handler the application installed stays.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL &&
        !(cur.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// A direction reads what its source holds with one recv(2) into its
// thread's buffer and passes it on with one send(2): a small request or
// response costs no pipe and no splice(2) calls. It waits for readiness only
// once the source is drained, which a read shorter than the buffer already
// shows, so the read that would find nothing is skipped (the wait re-checks
// readiness itself, so nothing queued meanwhile is missed). An idle direction
// holds no buffer. Only a source that fills the buffer is spliced further.
constexpr size_t kSmallRead = 16 * 1024;

std::span<uint8_t> SmallBuffer() {
  thread_local std::array<uint8_t, kSmallRead> buf;
  return buf;
}

// Sends all of `data` to `dst`, at once when the socket takes it.
asio::awaitable<std::optional<Error>> SendAll(TCPConn* dst, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t m = ::send(dst->NativeHandle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN) {
      auto [ec] = co_await dst->Socket().async_wait(asio::socket_base::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return dst->Closed() ? ErrClosed : StreamError(ec);
      continue;
    }
    if (m <= 0) co_return dst->Closed() ? ErrClosed : Error::FromErrno(m < 0 ? errno : EPIPE);
    data = data.subspan(static_cast<size_t>(m));
  }
  co_return std::nullopt;
}

asio::awaitable<CopyResult> SpliceCopy(TCPConn* dst, TCPConn* src, const Counters& read_count,
                                       const Counters& write_count) {
  CopyResult res;
  IgnoreSigpipeOnce();
  // splice(2) honours the socket's own blocking mode, not only the flag.
  // (Each switch is an ioctl(2): a socket that Asio read or wrote already,
  // or that was made non-blocking, is left as it is.)
  boost::system::error_code ignored;
  if (!src->Socket().native_non_blocking()) src->Socket().native_non_blocking(true, ignored);
  if (!dst->Socket().native_non_blocking()) dst->Socket().native_non_blocking(true, ignored);
  const int sfd = src->NativeHandle();
  SplicePipe pipe;
  size_t inpipe = 0;
  bool ended = false;  // the source ended cleanly while splicing
  bool drained = false;  // the last read left nothing behind
  while (!ended) {
    if (drained) {
      // Idle (see kSmallRead).
      auto [ec] = co_await src->Socket().async_wait(asio::socket_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) {
        res.err = src->Closed() ? ErrClosed : StreamError(ec);
        break;
      }
      // A Close meanwhile may have released a descriptor already (on its
      // executor, before this direction resumed): touch neither after it.
      if (src->Closed() || dst->Closed()) {
        res.err = ErrClosed;
        break;
      }
      drained = false;
    }
    // Nothing awaits between this recv and the send: the thread's buffer is
    // this direction's alone meanwhile.
    auto small = SmallBuffer();
    ssize_t k = ::recv(sfd, small.data(), small.size(), MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      drained = true;
      continue;
    }
    if (k <= 0) {
      if (k < 0 || src->Closed()) res.err = src->Closed() ? ErrClosed : Error::FromErrno(errno);
      break;
    }
    const auto got = static_cast<size_t>(k);
    // Counted once the bytes are on their way: the counters are shared with
    // other threads, and their cache lines are seldom at hand.
    ssize_t m = ::send(dst->NativeHandle(), small.data(), got, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int send_errno = m < 0 ? errno : 0;
    read_count(got);
    if (m < 0 && send_errno != EAGAIN && send_errno != EINTR) {
      res.err = dst->Closed() ? ErrClosed : Error::FromErrno(send_errno);
      break;
    }
    const size_t sent = m > 0 ? static_cast<size_t>(m) : 0;
    if (sent < got) {
      // The destination is full: the rest waits in a buffer of its own.
      std::vector<uint8_t> rest(small.begin() + sent, small.begin() + got);
      if (auto err = co_await SendAll(dst, rest)) {
        res.err = err;
        break;
      }
    }
    res.n += got;
    write_count(got);
    if (got < small.size()) {
      drained = true;
      continue;
    }
    // A full read: more is likely queued, so splice until the source runs
    // dry; the pipe goes back while the source is idle.
    for (;;) {
      if (!pipe) {
        auto p = Pipes().Get();
        if (!p) {
          res.err = p.error();
          break;
        }
        pipe = *p;
      }
      ssize_t n = ::splice(sfd, nullptr, pipe.wr, nullptr, kPipeSize,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (src->Closed()) res.err = ErrClosed;
        Pipes().Put(pipe, 0);
        pipe = {};
        drained = true;
        break;
      }
      if (n < 0) {
        res.err = src->Closed() ? ErrClosed : Error::FromErrno(errno);
        break;
      }
      if (n == 0) {
        if (src->Closed()) res.err = ErrClosed;
        ended = true;
        break;
      }
      inpipe = static_cast<size_t>(n);
      read_count(inpipe);
      while (inpipe > 0) {
        ssize_t m = ::splice(pipe.rd, nullptr, dst->NativeHandle(), nullptr, inpipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          auto [wec] = co_await dst->Socket().async_wait(asio::socket_base::wait_write,
                                                        asio::as_tuple(asio::use_awaitable));
          if (wec) {
            res.err = dst->Closed() ? ErrClosed : StreamError(wec);
            break;
          }
          continue;
        }
        if (m <= 0) {
          res.err = dst->Closed() ? ErrClosed : Error::FromErrno(m < 0 ? errno : EPIPE);
          break;
        }
        inpipe -= static_cast<size_t>(m);
        res.n += static_cast<uint64_t>(m);
        write_count(static_cast<size_t>(m));
      }
      if (res.err) break;
    }
    if (res.err) break;
  }
  if (pipe) Pipes().Put(pipe, inpipe);
  co_return res;
}

// ---- bulk copies in two stages ----
//
// One thread's recv(2), open or seal and send(2) in turn keep one core busy
// while the other sockets' copies wait. During a bulk transfer the copy
// reads (and seals, for a sealing destination) into one of two buffers on
// its own thread while a sender on another loop sends the other one, so the
// kernel's copies out of one socket overlap those into the next. The sender
// only calls send(2) on a TCP connection, which may be written from any
// thread.

std::mutex g_helpers_mu;
std::vector<asio::any_io_executor> g_helpers;
size_t g_next_helper = 0;

// A helper loop other than the caller's, in turn.
std::optional<asio::any_io_executor> HelperExecutor() {
  std::lock_guard lk(g_helpers_mu);
  for (size_t tries = 0; tries < g_helpers.size(); ++tries) {
    auto& ex = g_helpers[g_next_helper++ % g_helpers.size()];
    const auto* io = ex.target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread()) continue;
    return ex;
  }
  return std::nullopt;
}

struct TwoStage {
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;  // what was read
    std::vector<uint8_t> wire;       // sealed for the carrier
    std::span<const uint8_t> out;    // what the sender sends
    bool queued = false;             // the sender's until sent
  };
  std::mutex mu;
  Slot slots[2];
  bool stop = false;   // nothing more is queued
  bool idle = false;   // the reader waits for data: buffers sent go back at once
  bool sender_done = false;
  uint64_t sent = 0;
  std::optional<Error> err;  // a send failed; the sender stopped
  EventPtr reader_wake, sender_wake;

  // Under mu: the event the caller fires after unlocking.
  static EventPtr Take(EventPtr& ev) { return std::exchange(ev, nullptr); }
  // Waits until `ready()` holds, checked under mu; `wake` is the waiter's
  // event slot.
  template <typename Ready>
  asio::awaitable<void> Until(EventPtr TwoStage::*wake, Ready ready) {
    for (;;) {
      EventPtr ev;
      {
        std::lock_guard lk(mu);
        if (ready()) co_return;
        ev = std::make_shared<Event>();
        this->*wake = ev;
      }
      co_await WaitAny(ev.get());
    }
  }
};

asio::awaitable<void> SendStage(std::shared_ptr<TwoStage> st, TCPConn* dst, Counters write_count) {
  for (int k = 0;; k ^= 1) {
    auto& slot = st->slots[k];
    co_await st->Until(&TwoStage::sender_wake, [&] { return slot.queued || st->stop; });
    if (!slot.queued) break;
    auto w = co_await dst->Write(slot.out);
    if (w) write_count(slot.out.size());
    std::unique_ptr<uint8_t[]> spare;
    EventPtr wake;
    {
      std::lock_guard lk(st->mu);
      slot.queued = false;
      if (w) {
        st->sent += slot.out.size();
      } else {
        st->err = w.error();
      }
      if (st->idle) spare = std::move(slot.buf);
      wake = TwoStage::Take(st->reader_wake);
    }
    if (spare) Buffers(true).Put(std::move(spare));
    if (wake) wake->Fire();
    if (!w) break;
  }
  EventPtr wake;
  {
    std::lock_guard lk(st->mu);
    st->sender_done = true;
    wake = TwoStage::Take(st->reader_wake);
  }
  if (wake) wake->Fire();
}

enum class StageEnd { kEnded, kSlowed };

// `c` as a TCP connection, looking past layers that only pass writes on and
// count nothing; null when it is something else.
TCPConn* PlainTCP(Conn* c) {
  while (c && !dynamic_cast<TCPConn*>(c) && c->WriterReplaceable() && !c->WriteCounter()) {
    c = c->Upstream();
  }
  return dynamic_cast<TCPConn*>(c);
}

// Copies in two stages until `src` ends or fails (kEnded, `res` says how) or
// a read brings little (kSlowed: the caller goes on with the small buffer).
// The bytes counted in `res.n` are those sent.
asio::awaitable<StageEnd> TwoStageCopy(asio::any_io_executor helper, Conn* src, Sealer* sealer,
                                       TCPConn* carrier, ReadWaiter* waiter,
                                       const Counters& read_count, const Counters& write_count,
                                       CopyResult& res) {
  auto st = std::make_shared<TwoStage>();
  asio::co_spawn(helper, SendStage(st, carrier, write_count), asio::detached);
  StageEnd end = StageEnd::kEnded;
  int small = 0;  // reads in a row that brought little
  for (int i = 0;; i ^= 1) {
    auto& slot = st->slots[i];
    bool failed = false;  // the sender stopped on an error
    co_await st->Until(&TwoStage::reader_wake, [&] {
      failed = st->err.has_value();
      return !slot.queued || failed;
    });
    if (failed) break;
    if (waiter) {
      // Waiting for data holds no buffer: a source that can wait without
      // one waits before every read, since even a read that filled the
      // buffer may have taken the last bytes of a burst.
      std::unique_ptr<uint8_t[]> spare[2];
      {
        std::lock_guard lk(st->mu);
        st->idle = true;
        for (int j = 0; j < 2; ++j) {
          if (!st->slots[j].queued) spare[j] = std::move(st->slots[j].buf);
        }
      }
      for (auto& b : spare) {
        if (b) Buffers(true).Put(std::move(b));
      }
      co_await waiter->WaitReadable();
      std::lock_guard lk(st->mu);
      st->idle = false;
    }
    if (!slot.buf) slot.buf = Buffers(true).Get();
    std::span<uint8_t> span(slot.buf.get(), kBulkBufferSize);
    auto n = co_await src->Read(span);
    if (!n) {
      if (!n.error().Is(ErrEOF)) res.err = n.error();
      break;
    }
    if (*n > 0) {
      read_count(*n);
      if (sealer) {
        if (auto r = sealer->SealForCarrier(span.first(*n), slot.wire); !r) {
          res.err = r.error();
          break;
        }
        slot.out = slot.wire;
      } else {
        slot.out = span.first(*n);
      }
      EventPtr wake;
      {
        std::lock_guard lk(st->mu);
        slot.queued = true;
        wake = TwoStage::Take(st->sender_wake);
      }
      if (wake) wake->Fire();
    }
    // A record stream hands out a short piece now and then (the last chunk
    // of what its peer sealed at once): two in a row are a trickle.
    small = *n < kCopyBufferSize / 4 ? small + 1 : 0;
    if (small == 2) {
      end = StageEnd::kSlowed;
      break;
    }
  }
  // What is queued is sent (or fails) before the copy goes on or returns.
  {
    EventPtr wake;
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
      wake = TwoStage::Take(st->sender_wake);
    }
    if (wake) wake->Fire();
  }
  co_await st->Until(&TwoStage::reader_wake, [&] { return st->sender_done; });
  for (auto& slot : st->slots) {
    if (slot.buf) Buffers(true).Put(std::move(slot.buf));
  }
  res.n += st->sent;
  if (st->err && !res.err) res.err = st->err;
  if (res.err) end = StageEnd::kEnded;
  co_return end;
}

}  // namespace

void SetSpliceEnabled(bool on) { g_splice.store(on); }

void SetCopyHelpers(std::vector<asio::any_io_executor> helpers) {
  std::lock_guard lk(g_helpers_mu);
  g_helpers = std::move(helpers);
}

size_t CopyBuffersInUse() { return Buffers(false).InUse() + Buffers(true).InUse(); }

asio::awaitable<CopyResult> Copy(Conn* dst, Conn* src) {
  CopyResult res;
  Counters read_count, write_count;
  for (;;) {
    // Bytes a wrapper holds go before anything read further in.
    for (;;) {
      if (auto cached = src->ReadCached(); !cached.empty()) {
        read_count(cached.size());
        auto w = co_await dst->Write(cached);
        if (!w) {
          res.err = w.error();
          co_return res;
        }
        res.n += cached.size();
        write_count(cached.size());
      }
      if (src->ReaderReplaceable() && src->Upstream()) {
        read_count.Add(src->ReadCounter());
        src = src->Upstream();
        continue;
      }
      break;
    }
    while (dst->WriterReplaceable() && dst->Upstream()) {
      write_count.Add(dst->WriteCounter());
      dst = dst->Upstream();
    }

    auto* ts = dynamic_cast<TCPConn*>(src);
    auto* td = dynamic_cast<TCPConn*>(dst);
    if (ts && td && g_splice.load()) {
      auto r = co_await SpliceCopy(td, ts, read_count, write_count);
      r.n += res.n;
      co_return r;
    }

    bool possibly = src->ReaderPossiblyReplaceable() || dst->WriterPossiblyReplaceable();
    // Where a second stage would send: a TCP connection, either the
    // destination or a sealing destination's carrier.
    auto* sealer = possibly ? nullptr : dynamic_cast<Sealer*>(dst);
    TCPConn* stage_dst = possibly ? nullptr : PlainTCP(sealer ? sealer->Carrier() : dst);
    // A source that can wait for data without a buffer gets one only while
    // it has data: the buffer goes back whenever a read leaves it drained,
    // so an idle direction holds none.
    auto* waiter = dynamic_cast<ReadWaiter*>(src);
    // The buffer's bytes are not needed after their write.
    auto* scratch = dynamic_cast<ScratchWriter*>(dst);
    std::unique_ptr<uint8_t[]> buf;
    bool bulk = false;  // which size `buf` is, or is taken next
    for (;;) {
      if (!buf) {
        if (waiter) co_await waiter->WaitReadable();
        buf = Buffers(bulk).Get();
      }
      std::span<uint8_t> span(buf.get(), Buffers(bulk).Size());
      auto n = co_await src->Read(span);
      if (!n) {
        if (!n.error().Is(ErrEOF)) res.err = n.error();
        break;
      }
      if (*n > 0) {
        read_count(*n);
        // Not a co_await inside ?: (GCC 12 miscompiles the frame of that).
        Result<size_t> w;
        if (scratch) {
          w = co_await scratch->WriteScratch(span.first(*n));
        } else {
          w = co_await dst->Write(span.first(*n));
        }
        if (!w) {
          res.err = w.error();
          break;
        }
        res.n += *n;
        write_count(*n);
      }
      if (possibly) break;
      // Protocol streams hand out whole records (Shadowsocks: multiples of
      // 16383 bytes), so "fills it" is most of it.
      const bool drained = waiter && *n < span.size();
      const bool to_bulk = !bulk && *n >= span.size() - span.size() / 4;
      const bool to_small = bulk && *n < kCopyBufferSize / 4;
      if (drained || to_bulk || to_small) {
        Buffers(bulk).Put(std::move(buf));
        if (to_bulk || to_small) bulk = !bulk;
        // Still data to move: the next buffer without waiting.
        if (!drained) buf = Buffers(bulk).Get();
        continue;
      }
      // A bulk transfer that keeps the large buffer full goes on in two
      // stages while it lasts.
      if (bulk && stage_dst && *n >= span.size() - span.size() / 4) {
        auto helper = HelperExecutor();
        if (!helper) continue;
        Buffers(bulk).Put(std::move(buf));
        auto end = co_await TwoStageCopy(*helper, src, sealer, stage_dst, waiter, read_count,
                                         write_count, res);
        if (end == StageEnd::kEnded) break;
        bulk = false;
        buf = Buffers(bulk).Get();
      }
    }
    if (buf) Buffers(bulk).Put(std::move(buf));
    // After one piece a possibly-replaceable reader or writer is asked again.
    if (res.err || !possibly) co_return res;
  }
}

Result<void> CloseWrite(Conn* c) {
  for (Conn* x = c; x; x = x->Upstream()) {
    if (auto* t = dynamic_cast<TCPConn*>(x)) return t->CloseWrite();
  }
  auto r = c->CloseWrite();
  if (!r && r.error().Is(ErrNoSupport)) return c->Close();
  return r;
}

bool NeedHandshake(Conn* c) {
  for (Conn* x = c; x; x = x->Upstream()) {
    if (auto* h = dynamic_cast<HandshakeDeferrer*>(x)) return h->NeedHandshake();
  }
  return false;
}

asio::awaitable<void> Relay(ConnPtr first, ConnPtr second) {
  auto done = std::make_shared<Event>();
  asio::co_spawn(
      second->GetExecutor(),
      [first, second, done]() -> asio::awaitable<void> {
        auto r = co_await Copy(first.get(), second.get());
        if (r.err) {
          (void)first->Close();
        } else {
          (void)CloseWrite(first.get());
        }
        done->Fire();
      },
      asio::detached);
  auto r = co_await Copy(second.get(), first.get());
  if (r.err) {
    (void)second->Close();
  } else {
    (void)CloseWrite(second.get());
  }
  co_await WaitAny(done.get());
  (void)first->Close();
  (void)second->Close();
}

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) {
  size_t i = 0;
  size_t len = b.size();
  if (len >= 8) {
    uint64_t k64 = static_cast<uint64_t>(key) | (static_cast<uint64_t>(key) << 32);
    // Little-endian words: byte j of a word meets key octet j % 4.
    for (; i + 8 <= len; i += 8) {
      uint64_t v;
      std::memcpy(&v, b.data() + i, 8);
      v ^= k64;
      std::memcpy(b.data() + i, &v, 8);
    }
  }
  for (; i + 4 <= len; i += 4) {
    uint32_t v;
    std::memcpy(&v, b.data() + i, 4);
    v ^= key;
    std::memcpy(b.data() + i, &v, 4);
  }
  for (; i < len; ++i) {
    b[i] ^= static_cast<uint8_t>(key);
    key = (key >> 8) | (key << 24);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t area[60] = {};
  std::memcpy(area, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(area + 24, kGuid.data(), kGuid.size());
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(area, sizeof(area), digest);
  char out[64];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, sizeof(digest));
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace quarl::net
