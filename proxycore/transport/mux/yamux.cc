#include "proxycore/transport/mux/yamux.h"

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

namespace quarl::yamux {

namespace {

// Queued bytes beyond which the reader waits for the writer.
constexpr size_t kMaxQueuedControl = 1024 * 1024;
// Data bytes a stream's writes may leave queued for the carrier before they
// wait.
constexpr size_t kWriteBehind = 256 * 1024;

const Error& ErrSessionGone() {
  static const Error e("yamux: session shutdown", ErrClosed);
  return e;
}
const Error& ErrStreamReset() {
  static const Error e("yamux: stream reset", ErrClosed);
  return e;
}

class YamuxSession;

class YamuxStream final : public mux::StreamConn {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id);
  ~YamuxStream() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;

  // Guarded by the session's mutex.
  mux::ByteQueue buf;
  bool remote_fin = false;
  bool reset = false;
  bool local_fin = false;  // FIN sent (or about to be)
  bool closed = false;     // closed here
  uint32_t recv_window = kInitialWindow;
  uint32_t unannounced = 0;
  uint32_t send_window = kInitialWindow;

 private:
  void CloseLocked();
  std::shared_ptr<YamuxSession> s_;
  const uint32_t id_;
  friend class YamuxSession;
};

class YamuxSession final : public mux::Session,
                           public std::enable_shared_from_this<YamuxSession> {
 public:
  YamuxSession(net::ConnPtr carrier, bool client, Config cfg)
      : carrier_(std::move(carrier)), cfg_(cfg), next_id_(client ? 1 : 2) {}

  void Start() {
    // The timer and its task on a strand: the session's end cancels it from
    // any thread.
    if (cfg_.keep_alive_interval.count() > 0) {
      ka_timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(carrier_->GetExecutor()));
    }
    mux::StartSession(shared_from_this(), &YamuxSession::Shutdown, *writer_, *carrier_,
                      ReadLoop(shared_from_this()));
    if (ka_timer_) {
      asio::co_spawn(ka_timer_->get_executor(), KeepAlive(weak_from_this(), ka_timer_),
                     asio::detached);
    }
  }

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    std::shared_ptr<YamuxStream> st;
    uint32_t id;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrSessionGone());
      if (remote_go_away_) co_return Unexpected(Error("yamux: remote end is not accepting connections"));
      if (next_id_ > UINT32_MAX - 2) {
        exhausted_ = true;
        co_return Unexpected(Error("yamux: stream ids exhausted"));
      }
      id = next_id_;
      next_id_ += 2;
      st = std::make_shared<YamuxStream>(shared_from_this(), id);
      streams_[id] = st;
    }
    if (auto w = co_await WriteFrame({0, kTypeWindowUpdate, kFlagSyn, id, 0}, {}); !w) {
      (void)st->Close();
      co_return Unexpected(w.error());
    }
    co_return net::ConnPtr(st);
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    return accept_.Accept(mu_, closed_, ErrSessionGone(), [](std::shared_ptr<YamuxStream> st) {
      return net::ConnPtr(std::move(st));
    });
  }

  void Close() override { Shutdown(std::nullopt); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool CanOpen() const override {
    std::lock_guard lk(mu_);
    return !closed_ && !exhausted_ && !remote_go_away_;
  }
  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  net::ConnPtr Carrier() const override { return carrier_; }

  static std::array<uint8_t, kHeaderSize> Head(Header h, std::span<const uint8_t> payload) {
    std::array<uint8_t, kHeaderSize> out;
    h.length = h.type == kTypeData ? static_cast<uint32_t>(payload.size()) : h.length;
    EncodeHeader(h, out);
    return out;
  }

  // One frame, queued behind the frames before it.
  asio::awaitable<Result<void>> WriteFrame(Header h, std::span<const uint8_t> payload) {
    const auto head = Head(h, payload);
    mux::FrameWriter::Ticket t;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrSessionGone());
      t = writer_->Enqueue(head, payload);
    }
    co_return co_await mux::FrameWriter::Wait(std::move(t));
  }

  // A data frame: queued behind the frames before it, waiting only while
  // the carrier has more than kWriteBehind bytes still to send, so that the
  // next write is framed while this one goes out. A failed carrier fails
  // the writes after it.
  asio::awaitable<Result<void>> WriteDataFrame(uint32_t id, std::span<const uint8_t> payload) {
    const auto head = Head({0, kTypeData, 0, id, 0}, payload);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrSessionGone());
      writer_->Post(head, payload);
    }
    co_await writer_->WaitBelow(kWriteBehind);
    std::lock_guard lk(mu_);
    if (closed_) co_return Unexpected(ErrSessionGone());
    co_return Result<void>{};
  }

  // Queues a control frame without waiting (under the session's lock).
  void Post(Header h) { writer_->Post(Head(h, {})); }

  std::mutex& mu() { return mu_; }
  bool closed_locked() const { return closed_; }

  void ForgetLocked(uint32_t id, YamuxStream& st) {
    mux::ForgetLocked(streams_, id, st);
    st.buf.Clear();
  }

 private:
  void Shutdown(std::optional<Error> why) {
    std::vector<std::shared_ptr<YamuxStream>> live;
    std::deque<std::shared_ptr<YamuxStream>> unaccepted;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      unaccepted = accept_.TakeLocked();
      live = mux::LiveLocked(streams_);
    }
    mux::EndSession("yamux", *carrier_, *writer_, ErrSessionGone(), why);
    if (ka_timer_) asio::post(ka_timer_->get_executor(), [t = ka_timer_] { t->cancel(); });
    closed_ev_.Fire();
    accept_.Wake();
    for (auto& st : live) st->Wake();
  }

  // A ping every interval; the end of the session when one is not answered
  // within the ping time-out. Holds the session only while it acts.
  static asio::awaitable<void> KeepAlive(std::weak_ptr<YamuxSession> weak,
                                         std::shared_ptr<asio::steady_timer> timer) {
    using Clock = std::chrono::steady_clock;
    Config cfg;
    {
      auto self = weak.lock();
      if (!self) co_return;
      cfg = self->cfg_;
    }
    auto next_ping = Clock::now() + cfg.keep_alive_interval;
    std::optional<Clock::time_point> deadline;  // of the ping in flight
    uint32_t id = 0;
    for (;;) {
      timer->expires_at(deadline ? std::min(*deadline, next_ping) : next_ping);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto self = weak.lock();
      if (!self || self->IsClosed()) co_return;
      auto now = Clock::now();
      if (deadline && self->ping_answered_ == id) deadline.reset();
      if (deadline && now >= *deadline) {
        self->Shutdown(Error("yamux: keepalive timeout"));
        co_return;
      }
      if (now >= next_ping) {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
        if (!deadline) {
          id = ++self->ping_sent_;
          self->Post({0, kTypePing, kFlagSyn, 0, id});
          deadline = now + cfg.ping_timeout;
        }
        while (next_ping <= now) next_ping += cfg.keep_alive_interval;
      }
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<YamuxSession> self) {
    auto r = co_await self->ReadFrames();
    if (!r && r.error().Message().starts_with("yamux:")) {
      // Tell the peer why before hanging up.
      (void)co_await self->WriteFrame({0, kTypeGoAway, 0, 0, kGoAwayProtocolError}, {});
    }
    self->Shutdown(r ? std::optional<Error>() : std::optional<Error>(r.error()));
  }

  asio::awaitable<Result<void>> ReadFrames() {
    mux::CarrierReader in(*carrier_);
    std::array<uint8_t, kHeaderSize> hb;
    for (;;) {
      if (auto r = co_await in.ReadFull(hb); !r) co_return r;
      Header h = DecodeHeader(hb);
      if (auto bad = CheckHeader(h)) co_return Unexpected(*bad);
      // Answers queue up only as far as the carrier takes them: a peer
      // that sends without reading is read no further.
      co_await writer_->WaitBelow(kMaxQueuedControl);
      if (h.type == kTypePing) {
        if (h.flags & kFlagSyn) {
          std::lock_guard lk(mu_);
          if (!closed_) Post({0, kTypePing, kFlagAck, 0, h.length});
        } else if (h.flags & kFlagAck) {
          ping_answered_ = h.length;
        }
        continue;
      }
      if (h.type == kTypeGoAway) {
        std::lock_guard lk(mu_);
        remote_go_away_ = true;
        continue;
      }
      mux::Chunk data;
      if (h.type == kTypeData && h.length > 0) {
        data = mux::Chunk::Make(h.length);
        if (auto r = co_await in.ReadFull(data.span()); !r) co_return r;
      }
      std::shared_ptr<YamuxStream> st;  // released after the lock
      std::lock_guard lk(mu_);
      if (closed_) co_return Result<void>{};
      if (h.flags & kFlagSyn) {
        if (h.sid == 0 || (h.sid % 2) == (next_id_ % 2)) {
          co_return Unexpected(Errorf("yamux: SYN with stream id {} of the wrong side", h.sid));
        }
        if (streams_.contains(h.sid)) {
          co_return Unexpected(Errorf("yamux: duplicate stream id {}", h.sid));
        }
        if (accept_.SizeLocked() >= kAcceptBacklog) {
          Post({0, kTypeWindowUpdate, kFlagRst, h.sid, 0});
          continue;
        }
        st = std::make_shared<YamuxStream>(shared_from_this(), h.sid);
        streams_[h.sid] = st;
        accept_.PushLocked(st);
        // Accepted at once: the peer may give up on streams not acknowledged.
        Post({0, kTypeWindowUpdate, kFlagAck, h.sid, 0});
      } else {
        st = mux::FindLocked(streams_, h.sid);
        if (!st) continue;  // a stream gone here: its frames are dropped
      }
      if (h.type == kTypeWindowUpdate) {
        st->send_window += h.length;
        st->writable.Notify();
      } else if (data.size > 0) {
        if (data.size > st->recv_window) {
          co_return Unexpected(Errorf("yamux: stream {} overran its window", h.sid));
        }
        st->recv_window -= static_cast<uint32_t>(data.size);
        if (!st->closed) st->buf.Push(std::move(data));
        st->readable.Notify();
      }
      if (h.flags & kFlagFin) {
        st->remote_fin = true;
        st->readable.Notify();
      }
      if (h.flags & kFlagRst) {
        st->reset = true;
        st->buf.Clear();
        streams_.erase(h.sid);
        st->Wake();
      }
    }
  }

  const net::ConnPtr carrier_;
  const Config cfg_;
  mutable std::mutex mu_;
  uint32_t next_id_;
  bool closed_ = false;
  bool exhausted_ = false;
  bool remote_go_away_ = false;
  uint32_t ping_sent_ = 0;                // the last ping's value (under mu_)
  std::atomic<uint32_t> ping_answered_{0};  // the last answer's value
  std::shared_ptr<asio::steady_timer> ka_timer_;
  mux::WeakStreams<YamuxStream> streams_;
  mux::AcceptQueue<YamuxStream> accept_;
  net::Event closed_ev_;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
};

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id)
    : StreamConn(s->Carrier()), s_(std::move(s)), id_(id) {}

YamuxStream::~YamuxStream() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked();
}

void YamuxStream::CloseLocked() {
  closed = true;
  s_->ForgetLocked(id_, *this);
  Wake();
  if (!local_fin && !reset && !s_->closed_locked()) {
    local_fin = true;
    s_->Post({0, kTypeData, kFlagFin, id_, 0});
  }
}

Result<void> YamuxStream::Close() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked();
  return {};
}

Result<void> YamuxStream::CloseWrite() {
  std::lock_guard lk(s_->mu());
  if (closed) return Unexpected(ErrClosed);
  if (!local_fin && !reset && !s_->closed_locked()) {
    local_fin = true;
    s_->Post({0, kTypeData, kFlagFin, id_, 0});
  }
  return {};
}

asio::awaitable<Result<size_t>> YamuxStream::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  size_t n = 0;
  uint32_t delta = 0;
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(s_->mu());
      if (closed) co_return Unexpected(ErrClosed);
      if (!buf.Empty()) {
        n = buf.Pop(out);
        unannounced += static_cast<uint32_t>(n);
        if (unannounced >= kInitialWindow / 2 && !remote_fin) {
          delta = unannounced;
          recv_window += delta;
          unannounced = 0;
        }
        break;
      }
      if (reset) co_return Unexpected(ErrStreamReset());
      if (remote_fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
  if (delta) (void)co_await s_->WriteFrame({0, kTypeWindowUpdate, 0, id_, delta}, {});
  co_return n;
}

asio::awaitable<Result<size_t>> YamuxStream::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = 0;
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(s_->mu());
        if (closed || local_fin) co_return Unexpected(ErrClosed);
        if (reset) co_return Unexpected(ErrStreamReset());
        if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
        if (send_window > 0) {
          chunk = std::min<size_t>({data.size() - done, kMaxFrameSize, send_window});
          send_window -= static_cast<uint32_t>(chunk);
          break;
        }
        ev = writable.Current();
      }
      if (!co_await WaitWrite(ev)) co_return Unexpected(ErrDeadlineExceeded);
    }
    auto w = co_await s_->WriteDataFrame(id_, data.subspan(done, chunk));
    if (!w) co_return Unexpected(w.error());
    done += chunk;
  }
  co_return done;
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.sid >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

Header DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  for (int i = 0; i < 4; ++i) {
    h.sid = h.sid << 8 | in[4 + i];
    h.length = h.length << 8 | in[8 + i];
  }
  return h;
}

std::optional<Error> CheckHeader(const Header& h) {
  if (h.version != 0) return Errorf("yamux: invalid protocol version {}", h.version);
  if (h.type > kTypeGoAway) return Errorf("yamux: invalid frame type {}", h.type);
  if (h.type == kTypeData && h.length > kInitialWindow) {
    return Errorf("yamux: data frame of {} bytes", h.length);
  }
  return std::nullopt;
}

mux::SessionPtr NewClient(net::ConnPtr carrier, Config cfg) {
  auto s = std::make_shared<YamuxSession>(std::move(carrier), true, cfg);
  s->Start();
  return s;
}

mux::SessionPtr NewServer(net::ConnPtr carrier, Config cfg) {
  auto s = std::make_shared<YamuxSession>(std::move(carrier), false, cfg);
  s->Start();
  return s;
}

}  // namespace quarl::yamux
