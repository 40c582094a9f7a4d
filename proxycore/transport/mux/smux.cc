#include "proxycore/transport/mux/smux.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/socks5/socks5.h"

namespace quarl::smux {

namespace {

using mux::Signal;

// Data bytes a stream's writes may leave queued for the carrier before they
// wait.
constexpr size_t kWriteBehind = 256 * 1024;

class SmuxSession;

const Error& ErrBrokenPipe() {
  static const Error e("broken pipe", ErrClosed);
  return e;
}

class SmuxStream final : public mux::StreamConn {
 public:
  SmuxStream(std::shared_ptr<SmuxSession> s, uint32_t id);
  ~SmuxStream() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override { return Unexpected(ErrNoSupport); }

  // State below is guarded by the session's mutex.
  mux::ByteQueue buf;
  bool fin = false;     // the peer sent FIN
  bool closed = false;  // closed here
  uint32_t consumed = 0;         // v2: bytes read by the application
  uint32_t announced = 0;        // v2: `consumed` as last sent in an UPD
  bool announced_once = false;
  uint32_t sent = 0;             // v2: bytes sent
  uint32_t peer_consumed = 0;    // v2: from the peer's UPD
  uint32_t peer_window = kInitialPeerWindow;

 private:
  void CloseLocked(bool send_fin);

  std::shared_ptr<SmuxSession> s_;
  const uint32_t id_;
  friend class SmuxSession;
};

class SmuxSession final : public mux::Session, public std::enable_shared_from_this<SmuxSession> {
 public:
  SmuxSession(net::ConnPtr carrier, Config cfg, bool client)
      : carrier_(std::move(carrier)), cfg_(cfg), client_(client), next_id_(client ? 1 : 0) {
    cfg_.max_frame_size = std::clamp<uint32_t>(cfg_.max_frame_size, 1, 65535);
    if (cfg_.max_receive_buffer == 0) cfg_.max_receive_buffer = 1;
  }

  void Start() {
    // The timer and its task on a strand: the session's end cancels it from
    // any thread.
    if (cfg_.keep_alive) {
      ka_timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(carrier_->GetExecutor()));
    }
    mux::StartSession(shared_from_this(), &SmuxSession::Shutdown, *writer_, *carrier_,
                      ReadLoop(shared_from_this()));
    if (ka_timer_) {
      asio::co_spawn(ka_timer_->get_executor(), KeepAlive(weak_from_this(), ka_timer_),
                     asio::detached);
    }
  }

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    std::shared_ptr<SmuxStream> st;
    uint32_t id;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrBrokenPipe());
      if (next_id_ > UINT32_MAX - 2) {
        exhausted_ = true;
        co_return Unexpected(Error("smux: stream ids exhausted"));
      }
      next_id_ += 2;
      id = next_id_;
      st = std::make_shared<SmuxStream>(shared_from_this(), id);
      streams_[id] = st;
    }
    if (auto w = co_await WriteFrame(kCmdSyn, id, {}); !w) {
      (void)st->Close();
      co_return Unexpected(w.error());
    }
    co_return net::ConnPtr(st);
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    return accept_.Accept(mu_, closed_, ErrBrokenPipe(),
                          [](std::shared_ptr<SmuxStream> st) { return net::ConnPtr(std::move(st)); });
  }

  void Close() override { Shutdown(std::nullopt); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool CanOpen() const override {
    std::lock_guard lk(mu_);
    return !closed_ && !exhausted_;
  }
  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  net::ConnPtr Carrier() const override { return carrier_; }

  std::array<uint8_t, kHeaderSize> Head(uint8_t cmd, uint32_t id, size_t payload) const {
    std::array<uint8_t, kHeaderSize> h;
    EncodeHeader({cfg_.version, cmd, static_cast<uint16_t>(payload), id}, h);
    return h;
  }

  // One frame, queued behind the frames before it; a frame of a stream
  // closed here is not sent.
  asio::awaitable<Result<void>> WriteFrame(uint8_t cmd, uint32_t id,
                                           std::span<const uint8_t> payload,
                                           SmuxStream* owner = nullptr) {
    const auto head = Head(cmd, id, payload.size());
    mux::FrameWriter::Ticket t;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrBrokenPipe());
      if (owner && owner->closed) co_return Unexpected(ErrClosed);
      t = writer_->Enqueue(head, payload);
    }
    co_return co_await mux::FrameWriter::Wait(std::move(t));
  }
  // A data frame: queued behind the frames before it, waiting only while
  // the carrier has more than kWriteBehind bytes still to send, so that the
  // next write is framed while this one goes out. A failed carrier fails
  // the writes after it.
  asio::awaitable<Result<void>> WriteDataFrame(uint32_t id, std::span<const uint8_t> payload,
                                               SmuxStream* owner) {
    const auto head = Head(kCmdPsh, id, payload.size());
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrBrokenPipe());
      if (owner->closed) co_return Unexpected(ErrClosed);
      writer_->Post(head, payload);
    }
    co_await writer_->WaitBelow(kWriteBehind);
    std::lock_guard lk(mu_);
    if (closed_) co_return Unexpected(ErrBrokenPipe());
    co_return Result<void>{};
  }
  // Queues a frame without waiting (under the session's lock).
  void PostLocked(uint8_t cmd, uint32_t id) { writer_->Post(Head(cmd, id, 0)); }

  std::mutex& mu() { return mu_; }
  const Config& cfg() const { return cfg_; }
  bool closed_locked() const { return closed_; }

  // A stream closed here: forget it and give its unread bytes back.
  void ForgetLocked(uint32_t id, SmuxStream& st) {
    mux::ForgetLocked(streams_, id, st);
    ReleaseLocked(st.buf.Size());
    st.buf.Clear();
  }
  void ReleaseLocked(size_t n) {
    if (n == 0) return;
    bool was_full = buffered_ >= cfg_.max_receive_buffer;
    buffered_ -= std::min(buffered_, n);
    if (was_full && buffered_ < cfg_.max_receive_buffer) budget_sig_.Notify();
  }

 private:
  void Shutdown(std::optional<Error> why) {
    std::vector<std::shared_ptr<SmuxStream>> live;
    std::deque<std::shared_ptr<SmuxStream>> unaccepted;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      unaccepted = accept_.TakeLocked();
      live = mux::LiveLocked(streams_);
    }
    mux::EndSession("smux", *carrier_, *writer_, ErrBrokenPipe(), why);
    if (ka_timer_) asio::post(ka_timer_->get_executor(), [t = ka_timer_] { t->cancel(); });
    closed_ev_.Fire();
    accept_.Wake();
    budget_sig_.Notify();
    for (auto& st : live) st->Wake();
  }

  // NOPs out every interval; the end of the session when a whole timeout
  // passed without a frame from the peer. Holds the session only while it
  // acts, and ends with it.
  static asio::awaitable<void> KeepAlive(std::weak_ptr<SmuxSession> weak,
                                         std::shared_ptr<asio::steady_timer> timer) {
    using Clock = std::chrono::steady_clock;
    Config cfg;
    {
      auto self = weak.lock();
      if (!self) co_return;
      cfg = self->cfg_;
    }
    auto interval = std::max(cfg.keep_alive_interval, std::chrono::milliseconds(1));
    auto timeout = std::max(cfg.keep_alive_timeout, interval);
    auto next_nop = Clock::now() + interval, next_check = Clock::now() + timeout;
    for (;;) {
      timer->expires_at(std::min(next_nop, next_check));
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto self = weak.lock();
      if (!self) co_return;
      auto now = Clock::now();
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
        if (now >= next_nop) {
          self->PostLocked(kCmdNop, 0);
          while (next_nop <= now) next_nop += interval;
        }
      }
      if (now >= next_check) {
        if (!self->frame_seen_.exchange(false) && !self->paused_) {
          self->Shutdown(Error("smux: keepalive timeout"));
          co_return;
        }
        while (next_check <= now) next_check += timeout;
      }
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<SmuxSession> self) {
    auto r = co_await self->ReadFrames();
    self->Shutdown(r ? std::optional<Error>() : std::optional<Error>(r.error()));
  }

  asio::awaitable<Result<void>> ReadFrames() {
    mux::CarrierReader in(*carrier_);
    std::array<uint8_t, kHeaderSize> hb;
    for (;;) {
      if (auto r = co_await in.ReadFull(hb); !r) co_return r;
      Header h = DecodeHeader(hb);
      if (auto bad = CheckHeader(h, cfg_.version)) co_return Unexpected(*bad);
      frame_seen_ = true;
      switch (h.cmd) {
        case kCmdSyn: {
          if (auto r = co_await in.Skip(h.length); !r) co_return r;
          std::lock_guard lk(mu_);
          if (closed_) co_return Result<void>{};
          if (h.sid == 0 || streams_.contains(h.sid)) break;
          // smux cannot refuse a stream; one nobody takes is left unopened
          // (its data is dropped) rather than piling up.
          if (accept_.SizeLocked() >= kAcceptBacklog) break;
          auto st = std::make_shared<SmuxStream>(shared_from_this(), h.sid);
          streams_[h.sid] = st;
          accept_.PushLocked(std::move(st));
          break;
        }
        case kCmdFin: {
          if (auto r = co_await in.Skip(h.length); !r) co_return r;
          std::shared_ptr<SmuxStream> st;  // released after the lock
          std::lock_guard lk(mu_);
          if ((st = FindLocked(h.sid))) {
            st->fin = true;
            st->Wake();
          }
          break;
        }
        case kCmdNop:
          if (auto r = co_await in.Skip(h.length); !r) co_return r;
          break;
        case kCmdUpd: {
          std::array<uint8_t, 8> body;
          if (auto r = co_await in.ReadFull(body); !r) co_return r;
          std::shared_ptr<SmuxStream> st;  // released after the lock
          std::lock_guard lk(mu_);
          if ((st = FindLocked(h.sid))) {
            st->peer_consumed = static_cast<uint32_t>(body[0]) | body[1] << 8 | body[2] << 16 |
                                static_cast<uint32_t>(body[3]) << 24;
            st->peer_window = static_cast<uint32_t>(body[4]) | body[5] << 8 | body[6] << 16 |
                              static_cast<uint32_t>(body[7]) << 24;
            st->writable.Notify();
          }
          break;
        }
        case kCmdPsh: {
          // Never drop data to save memory: in version 1 stop reading the
          // carrier until the streams have been read below the budget. In
          // version 2 each stream's window bounds what it holds; pausing
          // there would also hold back the window updates the streams wait
          // for.
          for (; cfg_.version == 1;) {
            net::EventPtr ev;
            {
              std::lock_guard lk(mu_);
              if (closed_) co_return Result<void>{};
              if (buffered_ < cfg_.max_receive_buffer) break;
              ev = budget_sig_.Current();
            }
            paused_ = true;
            co_await net::WaitAny(ev.get(), &closed_ev_);
            paused_ = false;
            frame_seen_ = true;
          }
          auto data = mux::Chunk::Make(h.length);
          if (auto r = co_await in.ReadFull(data.span()); !r) co_return r;
          std::shared_ptr<SmuxStream> st;  // released after the lock
          std::lock_guard lk(mu_);
          st = FindLocked(h.sid);
          if (!st || st->closed || data.size == 0) break;
          if (cfg_.version == 2 &&
              st->buf.Size() + data.size >
                  std::max(cfg_.max_stream_buffer, kInitialPeerWindow)) {
            co_return Unexpected(Errorf("smux: stream {} overran its window", h.sid));
          }
          buffered_ += data.size;
          st->buf.Push(std::move(data));
          st->readable.Notify();
          break;
        }
      }
    }
  }

  std::shared_ptr<SmuxStream> FindLocked(uint32_t id) { return mux::FindLocked(streams_, id); }

  const net::ConnPtr carrier_;
  Config cfg_;
  const bool client_;
  mutable std::mutex mu_;
  uint32_t next_id_;
  bool closed_ = false;
  bool exhausted_ = false;
  mux::WeakStreams<SmuxStream> streams_;
  mux::AcceptQueue<SmuxStream> accept_;
  size_t buffered_ = 0;
  Signal budget_sig_;
  net::Event closed_ev_;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
  // Keepalive: a frame arrived since the last check; the carrier is not
  // read for the receive budget.
  std::atomic<bool> frame_seen_{false};
  std::atomic<bool> paused_{false};
  std::shared_ptr<asio::steady_timer> ka_timer_;
};

SmuxStream::SmuxStream(std::shared_ptr<SmuxSession> s, uint32_t id)
    : StreamConn(s->Carrier()), s_(std::move(s)), id_(id) {}

SmuxStream::~SmuxStream() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked(true);
}

void SmuxStream::CloseLocked(bool send_fin) {
  closed = true;
  s_->ForgetLocked(id_, *this);
  Wake();
  if (send_fin && !s_->closed_locked()) s_->PostLocked(kCmdFin, id_);
}

Result<void> SmuxStream::Close() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked(true);
  return {};
}

asio::awaitable<Result<size_t>> SmuxStream::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  size_t n = 0;
  std::optional<std::array<uint8_t, 8>> upd;
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(s_->mu());
      if (closed) co_return Unexpected(ErrClosed);
      if (!buf.Empty()) {
        n = buf.Pop(out);
        s_->ReleaseLocked(n);
        if (s_->cfg().version == 2) {
          consumed += n;
          uint32_t win = s_->cfg().max_stream_buffer;
          if (!announced_once || consumed - announced >= win / 2) {
            announced_once = true;
            announced = consumed;
            std::array<uint8_t, 8> b;
            for (int i = 0; i < 4; ++i) {
              b[i] = static_cast<uint8_t>(consumed >> (8 * i));
              b[4 + i] = static_cast<uint8_t>(win >> (8 * i));
            }
            upd = b;
          }
        }
        break;
      }
      if (fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(ErrBrokenPipe());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
  if (upd) (void)co_await s_->WriteFrame(kCmdUpd, id_, *upd, this);
  co_return n;
}

asio::awaitable<Result<size_t>> SmuxStream::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  const bool v2 = s_->cfg().version == 2;
  while (done < data.size()) {
    size_t chunk = 0;
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(s_->mu());
        if (closed) co_return Unexpected(ErrClosed);
        if (fin || s_->closed_locked()) co_return Unexpected(ErrBrokenPipe());
        chunk = std::min<size_t>(data.size() - done, s_->cfg().max_frame_size);
        if (!v2) break;
        int64_t inflight = static_cast<int32_t>(sent - peer_consumed);
        int64_t room = static_cast<int64_t>(peer_window) - inflight;
        if (room > 0) {
          chunk = std::min<size_t>(chunk, static_cast<size_t>(room));
          sent += static_cast<uint32_t>(chunk);
          break;
        }
        ev = writable.Current();
      }
      if (!co_await WaitWrite(ev)) co_return Unexpected(ErrDeadlineExceeded);
    }
    if (WriteDeadlinePassed()) co_return Unexpected(ErrDeadlineExceeded);
    auto w = co_await s_->WriteDataFrame(id_, data.subspan(done, chunk), this);
    if (!w) co_return Unexpected(w.error());
    done += chunk;
  }
  co_return done;
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.cmd;
  out[2] = static_cast<uint8_t>(h.length);
  out[3] = static_cast<uint8_t>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.sid >> (8 * i));
}

Header DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  h.cmd = in[1];
  h.length = static_cast<uint16_t>(in[2] | in[3] << 8);
  h.sid = static_cast<uint32_t>(in[4]) | static_cast<uint32_t>(in[5]) << 8 |
          static_cast<uint32_t>(in[6]) << 16 | static_cast<uint32_t>(in[7]) << 24;
  return h;
}

std::optional<Error> CheckHeader(const Header& h, uint8_t version) {
  if (h.version != version) return Errorf("smux: invalid protocol version {}", h.version);
  if (h.cmd > kCmdUpd) return Errorf("smux: invalid command {}", h.cmd);
  if (h.cmd == kCmdUpd) {
    if (version != 2) return Error("smux: window update in a version 1 session");
    if (h.length != 8) return Errorf("smux: window update of {} bytes", h.length);
  }
  return std::nullopt;
}

mux::SessionPtr NewClient(net::ConnPtr carrier, Config cfg) {
  auto s = std::make_shared<SmuxSession>(std::move(carrier), cfg, true);
  s->Start();
  return s;
}

mux::SessionPtr NewServer(net::ConnPtr carrier, Config cfg) {
  auto s = std::make_shared<SmuxSession>(std::move(carrier), cfg, false);
  s->Start();
  return s;
}

}  // namespace quarl::smux
