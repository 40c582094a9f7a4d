#include "proxycore/transport/kcptun/session.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

namespace quarl::kcptun {

namespace {

bool UseFec(const SessionOptions& o) { return o.data_shards > 0 && o.parity_shards > 0; }

// Swaps in a fresh event and queues the old one in `fire`: firing may resume
// a waiter inline, so events are fired only once our locks are released.
void Notify(net::EventPtr& ev, std::vector<net::EventPtr>& fire) {
  fire.push_back(std::exchange(ev, std::make_shared<net::Event>()));
}

void FireAll(const std::vector<net::EventPtr>& fire) {
  for (auto& e : fire) e->Fire();
}

}  // namespace

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  explicit Sender(net::PacketConnPtr pc) : pc_(std::move(pc)) {}

  void Start() {
    asio::co_spawn(pc_->GetExecutor(), Loop(shared_from_this()), asio::detached);
  }
  void Push(std::vector<uint8_t> b, const net::Socksaddr& to) {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // A peer that reads nothing must not make us hold without bound.
      if (queue_.size() >= 4096) return;
      queue_.emplace_back(std::move(b), to);
      ev = work_;
    }
    // Push runs under a session's lock: wake the loop from outside it.
    if (!ev->Fired()) asio::post(pc_->GetExecutor(), [ev] { ev->Fire(); });
  }
  void Close() {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      queue_.clear();
      ev = work_;
    }
    ev->Fire();
  }
  const net::PacketConnPtr& pc() const { return pc_; }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<Sender> self) {
    for (;;) {
      std::deque<std::pair<std::vector<uint8_t>, net::Socksaddr>> batch;
      net::EventPtr ev;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
        batch.swap(self->queue_);
        if (batch.empty()) {
          self->work_ = std::make_shared<net::Event>();
          ev = self->work_;
        }
      }
      if (ev) {
        co_await net::WaitAny(ev.get());
        continue;
      }
      for (auto& [b, to] : batch) {
        // A lost datagram is KCP's to repair; only a closed socket ends us.
        auto r = co_await self->pc_->WriteTo(b, to);
        if (!r && r.error().Is(ErrClosed)) co_return;
      }
    }
  }

  const net::PacketConnPtr pc_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::vector<uint8_t>, net::Socksaddr>> queue_;
  net::EventPtr work_ = std::make_shared<net::Event>();
};

Session::Session(uint32_t conv, const SessionOptions& o, std::shared_ptr<Sender> sender,
                 net::Socksaddr local, net::Socksaddr remote, asio::any_io_executor ex)
    : conv_(conv),
      opt_(o),
      sender_(std::move(sender)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      ex_(std::move(ex)),
      kcp_(conv, [this](std::span<const uint8_t> d) { Output(d); }),
      crypt_(NewPacketCrypt(o.crypt, o.key)),
      rd_(net::MakePipeDeadline(ex_)),
      wd_(net::MakePipeDeadline(ex_)) {
  if (!crypt_) crypt_ = NewPacketCrypt("null", std::vector<uint8_t>(32));
  if (UseFec(o)) {
    fec_enc_.emplace(o.data_shards, o.parity_shards);
    fec_dec_.emplace(o.data_shards, o.parity_shards);
  }
  int mtu = o.mtu - static_cast<int>(crypt_->Overhead()) - (UseFec(o) ? 8 : 0);
  kcp_.SetMtu(static_cast<uint32_t>(std::max(mtu, 50)));
  kcp_.SetNoDelay(o.nodelay, o.interval, o.resend, o.nc);
  kcp_.SetWndSize(o.snd_wnd, o.rcv_wnd);
  kcp_.Update(Now());
}

Session::~Session() = default;

uint32_t Session::Now() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - epoch_).count());
}

void Session::Output(std::span<const uint8_t> dgram) {
  // Under mu_.
  auto push = [&](std::vector<uint8_t> sealed) {
    if (opt_.rate_limit) tokens_ -= static_cast<double>(sealed.size());
    sender_->Push(std::move(sealed), remote_);
  };
  if (fec_enc_) {
    for (auto& p : fec_enc_->Encode(dgram)) push(crypt_->Seal(p));
  } else {
    push(crypt_->Seal(dgram));
  }
}

uint32_t Session::PaceWait(uint32_t now) {
  if (!opt_.rate_limit) return 0;
  const double rate = static_cast<double>(opt_.rate_limit);
  // At most 50 ms worth of sending (and one packet) saved up while idle.
  const double burst = std::max(rate / 20, static_cast<double>(opt_.mtu));
  tokens_ = std::min(burst, tokens_ + rate * (now - tokens_at_) / 1000);
  tokens_at_ = now;
  if (tokens_ >= 0) return 0;
  return static_cast<uint32_t>(std::ceil(-tokens_ * 1000 / rate));
}

void Session::Input(std::span<const uint8_t> packet) {
  std::vector<net::EventPtr> fire;
  {
  std::lock_guard lk(mu_);
  if (closed_) return;
  auto plain = crypt_->Open(packet);
  if (!plain) return;
  const uint32_t now = Now();
  const size_t before = kcp_.Readable();
  const size_t waitsnd = kcp_.WaitSnd();
  if (IsFecPacket(*plain) && !fec_dec_) {
    // A peer with FEC while we have none: take the data, skip the parity.
    std::span<const uint8_t> p(*plain);
    if (p[4] == kTypeData && p.size() >= kFecHeaderSize) {
      const size_t size = static_cast<size_t>(p[6] | (p[7] << 8));
      if (size >= 2 && size <= p.size() - kFecHeader) {
        kcp_.Input(p.subspan(kFecHeaderSize, size - 2), now);
      }
    }
  } else if (IsFecPacket(*plain)) {
    size_t recovered = 0;
    auto dgrams = fec_dec_->Decode(*plain, &recovered);
    for (size_t i = 0; i < dgrams.size(); ++i) {
      kcp_.Input(dgrams[i], now, i < dgrams.size() - recovered);
    }
  } else {
    kcp_.Input(*plain, now);
  }
  if (opt_.ack_nodelay) kcp_.Flush(now);
  if (kcp_.Readable() > before) Notify(readable_, fire);
  if (kcp_.WaitSnd() < waitsnd) Notify(writable_, fire);
  }
  FireAll(fire);
}

asio::awaitable<Result<size_t>> Session::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    net::EventPtr ev, closed;
    {
      std::lock_guard lk(mu_);
      if (kcp_.Readable() > 0) {
        size_t n = kcp_.Recv(buf);
        co_return n;
      }
      if (closed_) co_return Unexpected(err_ ? *err_ : ErrClosed);
      ev = readable_;
      closed = closed_ev_;
    }
    auto dl = rd_->Wait();
    if (co_await net::WaitAny(ev.get(), closed.get(), dl.get()) == 2 && !ev->Fired()) {
      co_return Unexpected(ErrDeadlineExceeded);
    }
  }
}

asio::awaitable<Result<size_t>> Session::Write(std::span<const uint8_t> buf) {
  const size_t total = buf.size();
  while (!buf.empty()) {
    net::EventPtr ev, closed;
    uint32_t pace_ms = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(err_ ? *err_ : ErrClosed);
      const uint32_t now = Now();
      pace_ms = PaceWait(now);
      if (pace_ms == 0 && kcp_.WaitSnd() < kcp_.snd_wnd()) {
        size_t room = (kcp_.snd_wnd() - kcp_.WaitSnd()) * kcp_.mss();
        // Under a rate limit data enters in small steps, so that what one
        // flush sends stays near the bucket's size.
        if (opt_.rate_limit) {
          room = std::min<size_t>(room, std::max<uint64_t>(opt_.rate_limit / 20, kcp_.mss()));
        }
        const size_t n = std::min(room, buf.size());
        kcp_.Send(buf.first(n));
        buf = buf.subspan(n);
        kcp_.Flush(now);
        continue;
      }
      ev = writable_;
      closed = closed_ev_;
    }
    auto dl = wd_->Wait();
    if (pace_ms > 0) {
      // Waits off the rate limit's debt; closing and the deadline are seen
      // at the next turn.
      asio::steady_timer t(ex_, std::chrono::milliseconds(std::min<uint32_t>(pace_ms, 20)));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
      continue;
    }
    if (co_await net::WaitAny(ev.get(), closed.get(), dl.get()) == 2 && !ev->Fired()) {
      co_return Unexpected(ErrDeadlineExceeded);
    }
  }
  co_return total;
}

void Session::Fail(const Error& e) {
  std::function<void()> cb;
  std::vector<net::EventPtr> fire;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = e;
    cb = std::move(on_close_);
    Notify(readable_, fire);
    Notify(writable_, fire);
    fire.push_back(closed_ev_);
  }
  FireAll(fire);
  if (cb) cb();
}

Result<void> Session::Close() {
  Fail(ErrClosed);
  return {};
}

bool Session::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Session::OnClose(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_close_ = std::move(fn);
}

Result<void> Session::SetReadDeadline(net::Deadline d) {
  rd_->Set(d);
  return {};
}
Result<void> Session::SetWriteDeadline(net::Deadline d) {
  wd_->Set(d);
  return {};
}

void Session::Start() { asio::co_spawn(ex_, Ticker(shared_from_this()), asio::detached); }

asio::awaitable<void> Session::Ticker(std::shared_ptr<Session> self) {
  std::weak_ptr<Session> weak = self;
  auto closed = self->closed_ev_;
  self.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    uint32_t wait_ms = 10;
    bool dead = false;
    std::vector<net::EventPtr> fire;
    {
      auto s = weak.lock();
      if (!s) co_return;
      std::lock_guard lk(s->mu_);
      if (s->closed_) co_return;
      const uint32_t now = s->Now();
      const size_t waitsnd = s->kcp_.WaitSnd();
      s->kcp_.Update(now);
      if (s->kcp_.WaitSnd() < waitsnd) Notify(s->writable_, fire);
      wait_ms = std::max<uint32_t>(1, s->kcp_.Check(now) - now);
      dead = s->kcp_.dead();
    }
    FireAll(fire);
    if (dead) {
      // A segment went unanswered 20 times: the peer is gone, and the
      // client replaces the session at its next use.
      if (auto s = weak.lock()) s->Fail(Error("kcp: dead link"));
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(wait_ms));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed->Fired()) co_return;
  }
}

SessionPtr Dial(net::PacketConnPtr pc, const net::Socksaddr& remote, const SessionOptions& o) {
  uint32_t conv = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&conv), sizeof(conv));
  auto sender = std::make_shared<Sender>(pc);
  sender->Start();
  auto s = std::make_shared<Session>(conv, o, sender, pc->LocalAddr(), remote, pc->GetExecutor());
  s->OnClose([sender, pc] {
    sender->Close();
    (void)pc->Close();
  });
  s->Start();
  std::weak_ptr<Session> weak = s;
  auto loop = [](std::weak_ptr<Session> weak, net::PacketConnPtr pc) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(1600);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      auto s = weak.lock();
      if (!s) co_return;
      if (!r) {
        s->Fail(r.error());
        co_return;
      }
      s->Input({buf.data(), r->n});
    }
  };
  asio::co_spawn(pc->GetExecutor(), loop(weak, pc), asio::detached);
  return s;
}

Listener::Listener(net::PacketConnPtr pc, SessionOptions o)
    : pc_(std::move(pc)),
      opt_(std::move(o)),
      sender_(std::make_shared<Sender>(pc_)),
      crypt_(NewPacketCrypt(opt_.crypt, opt_.key)) {
  if (!crypt_) crypt_ = NewPacketCrypt("null", std::vector<uint8_t>(32));
}

Listener::~Listener() { Close(); }

void Listener::Start() {
  sender_->Start();
  asio::co_spawn(pc_->GetExecutor(), ReadLoop(shared_from_this()), asio::detached);
}

void Listener::Close() {
  sender_->Close();
  (void)pc_->Close();
}

asio::awaitable<Result<SessionPtr>> Listener::Accept() {
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu_);
      if (!backlog_.empty()) {
        auto s = std::move(backlog_.front());
        backlog_.pop_front();
        co_return s;
      }
      if (err_) co_return Unexpected(*err_);
      ev = accept_ev_;
    }
    co_await net::WaitAny(ev.get());
  }
}

asio::awaitable<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  std::vector<uint8_t> buf(1600);
  for (;;) {
    auto r = co_await self->pc_->ReadFrom(buf);
    if (!r) {
      std::vector<net::EventPtr> fire;
      {
        std::lock_guard lk(self->mu_);
        self->err_ = r.error();
        Notify(self->accept_ev_, fire);
      }
      FireAll(fire);
      co_return;
    }
    std::span<const uint8_t> pkt(buf.data(), r->n);
    const std::string key = r->from.String();
    SessionPtr s;
    {
      std::lock_guard lk(self->mu_);
      if (auto it = self->sessions_.find(key); it != self->sessions_.end()) s = it->second.lock();
    }
    if (!s) {
      // A new peer: the packet must open and carry a KCP header.
      auto plain = self->crypt_->Open(pkt);
      if (!plain) continue;
      std::span<const uint8_t> k(*plain);
      if (IsFecPacket(k)) {
        if (k[4] != kTypeData || k.size() < kFecHeaderSize) continue;
        k = k.subspan(kFecHeaderSize);
      }
      if (k.size() < kKcpOverhead) continue;
      const uint32_t conv = DecodeSegmentHeader(k).conv;
      s = std::make_shared<Session>(conv, self->opt_, self->sender_, self->pc_->LocalAddr(),
                                    r->from, self->pc_->GetExecutor());
      std::weak_ptr<Listener> wl = self;
      s->OnClose([wl, key] {
        if (auto l = wl.lock()) {
          std::lock_guard lk(l->mu_);
          l->sessions_.erase(key);
        }
      });
      s->Start();
      std::vector<net::EventPtr> fire;
      {
        std::lock_guard lk(self->mu_);
        self->sessions_[key] = s;
        if (self->backlog_.size() < 128) {
          self->backlog_.push_back(s);
          Notify(self->accept_ev_, fire);
        }
      }
      FireAll(fire);
    }
    s->Input(pkt);
  }
}

}  // namespace quarl::kcptun
