#include "proxycore/transport/mux/session.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/log/log.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::mux {

asio::awaitable<bool> AsyncMutex::Lock(net::Event* abort) {
  for (;;) {
    net::EventPtr w;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      w = wake_;
      waited_ = true;
    }
    if (abort && abort->Fired()) co_return false;
    // (No co_await inside ?: here: GCC 12 miscompiles it.)
    size_t i = 0;
    if (abort) {
      i = co_await net::WaitAny(w.get(), abort);
    } else {
      i = co_await net::WaitAny(w.get());
    }
    if (i == 1) co_return false;
  }
}

void AsyncMutex::Unlock() {
  net::EventPtr old;
  {
    std::lock_guard lk(mu_);
    locked_ = false;
    // Nobody waits: the event can stay (no allocation per unlock).
    if (!std::exchange(waited_, false)) return;
    old = std::exchange(wake_, std::make_shared<net::Event>());
  }
  old->Fire();
}

net::EventPtr Signal::Current() const {
  std::lock_guard lk(mu_);
  taken_ = true;
  return ev_;
}

void Signal::Notify() {
  net::EventPtr old;
  {
    std::lock_guard lk(mu_);
    if (!taken_) return;
    taken_ = false;
    old = std::exchange(ev_, std::make_shared<net::Event>());
  }
  old->Fire();
}

void FrameWriter::Start(std::function<void(const Error&)> on_error) {
  on_error_ = std::move(on_error);
  asio::co_spawn(carrier_->GetExecutor(), Loop(shared_from_this()), asio::detached);
}

void FrameWriter::WakeLocked() {
  if (loop_waits_) {
    loop_waits_ = false;
    work_.Notify();
  }
}

bool FrameWriter::AppendLocked(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  if (closed_) return false;
  queue_.insert(queue_.end(), head.begin(), head.end());
  queue_.insert(queue_.end(), payload.begin(), payload.end());
  WakeLocked();
  return true;
}

FrameWriter::Ticket FrameWriter::TicketLocked() {
  if (closed_) {
    auto t = std::make_shared<Pending>();
    t->err = *closed_;
    t->done.Fire();
    return t;
  }
  if (!ticket_) {
    ticket_ = std::make_shared<Pending>();
    WakeLocked();  // an empty queue with a ticket is done once the loop comes by
  }
  return ticket_;
}

FrameWriter::Ticket FrameWriter::Enqueue(std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (!closed_ && queue_.empty() && bytes.size() >= 4096) {
    // Taken over as it is rather than copied.
    queue_.swap(bytes);
    WakeLocked();
  } else {
    AppendLocked(bytes, {});
  }
  return TicketLocked();
}

FrameWriter::Ticket FrameWriter::Enqueue(std::span<const uint8_t> head,
                                         std::span<const uint8_t> payload) {
  std::lock_guard lk(mu_);
  AppendLocked(head, payload);
  return TicketLocked();
}

void FrameWriter::Post(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  std::lock_guard lk(mu_);
  AppendLocked(head, payload);
}

asio::awaitable<Result<void>> FrameWriter::Wait(Ticket t) {
  co_await net::WaitAny(&t->done);
  if (t->err) co_return Unexpected(*t->err);
  co_return Result<void>{};
}

asio::awaitable<void> FrameWriter::WaitBelow(size_t limit) {
  for (;;) {
    auto ev = std::make_shared<net::Event>();
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() <= limit) co_return;
      below_.push_back(ev);
    }
    co_await net::WaitAny(ev.get());
  }
}

void FrameWriter::Close(const Error& why) {
  Ticket left;
  std::deque<net::EventPtr> below;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = why;
    left = std::move(ticket_);
    queue_.clear();
    below.swap(below_);
  }
  if (left) {
    left->err = why;
    left->done.Fire();
  }
  work_.Notify();
  for (auto& ev : below) ev->Fire();
}

asio::awaitable<void> FrameWriter::Loop(std::shared_ptr<FrameWriter> self) {
  // Queue buffers larger than this are let go when the queue runs dry.
  constexpr size_t kKeep = 256 * 1024;
  std::vector<uint8_t> out;  // the bytes of this write; the queue's other buffer
  for (;;) {
    Ticket t;
    net::EventPtr ev;
    std::deque<net::EventPtr> go_on;  // WaitBelow's waiters to wake
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      if (self->queue_.empty() && !self->ticket_) {
        if (out.capacity() > kKeep) out = {};
        if (self->queue_.capacity() > kKeep) self->queue_ = {};
        self->loop_waits_ = true;
        ev = self->work_.Current();
        go_on.swap(self->below_);
      } else {
        out.clear();
        out.swap(self->queue_);
        t = std::move(self->ticket_);
        if (!self->below_.empty()) {
          go_on.push_back(std::move(self->below_.front()));
          self->below_.pop_front();
        }
      }
    }
    for (auto& w : go_on) w->Fire();
    if (ev) {
      co_await net::WaitAny(ev.get());
      continue;
    }
    Result<size_t> w = 0;
    if (!out.empty()) w = co_await self->carrier_->Write(out);
    if (t) {
      if (!w) t->err = w.error();
      t->done.Fire();
    }
    if (!w) {
      self->Close(w.error());
      if (self->on_error_) self->on_error_(w.error());
      co_return;
    }
  }
}

void ByteQueue::Push(std::vector<uint8_t> b) {
  if (b.empty()) return;
  size_ += b.size();
  chunks_.push_back({std::move(b), {}});
}

void ByteQueue::Push(Chunk c) {
  if (c.size == 0) return;
  size_ += c.size;
  chunks_.push_back({{}, std::move(c)});
}

size_t ByteQueue::Pop(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !chunks_.empty()) {
    auto& f = chunks_.front();
    size_t k = std::min(out.size() - n, f.size() - front_off_);
    std::memcpy(out.data() + n, f.data() + front_off_, k);
    n += k;
    front_off_ += k;
    if (front_off_ == f.size()) {
      chunks_.pop_front();
      front_off_ = 0;
    }
  }
  size_ -= n;
  return n;
}

void ByteQueue::Clear() {
  chunks_.clear();
  front_off_ = 0;
  size_ = 0;
}

size_t CarrierReader::Take(std::span<uint8_t> out) {
  size_t k = std::min(out.size(), w_ - r_);
  if (k > 0) std::memcpy(out.data(), buf_.get() + r_, k);
  r_ += k;
  if (r_ == w_) r_ = w_ = 0;
  return k;
}

asio::awaitable<Result<void>> CarrierReader::ReadFull(std::span<uint8_t> out) {
  // Below this the rest is read into the buffer and copied: a large read
  // into the buffer takes the frames after it too.
  constexpr size_t kDirect = 4096;
  size_t got = Take(out);
  while (got < out.size()) {
    // The buffer is empty here (Take left bytes only when `out` was full).
    auto rest = out.subspan(got);
    Result<size_t> n = 0;
    if (rest.size() >= kDirect) {
      n = co_await c_.ReadV(rest, {buf_.get(), cap_});
    } else {
      n = co_await c_.Read({buf_.get(), cap_});
    }
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    if (rest.size() >= kDirect) {
      size_t k = std::min(*n, rest.size());
      got += k;
      w_ = *n - k;
    } else {
      w_ = *n;
    }
    got += Take(out.subspan(got));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> CarrierReader::Skip(size_t n) {
  bool any = false;
  while (n > 0) {
    if (w_ == r_) {
      auto k = co_await c_.Read({buf_.get(), cap_});
      if (!k) {
        if (any && k.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
        co_return Unexpected(k.error());
      }
      w_ = *k;
    }
    size_t k = std::min(n, w_ - r_);
    r_ += k;
    if (r_ == w_) r_ = w_ = 0;
    n -= k;
    any = true;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Skip(net::Conn& c, size_t n) {
  std::array<uint8_t, 512> sink;
  while (n > 0) {
    size_t k = std::min(n, sink.size());
    if (auto r = co_await socks5::ReadFull(c, {sink.data(), k}); !r) co_return r;
    n -= k;
  }
  co_return Result<void>{};
}

StreamConn::StreamConn(net::ConnPtr carrier)
    : carrier_(std::move(carrier)),
      rd_(net::MakePipeDeadline(carrier_->GetExecutor())),
      wd_(net::MakePipeDeadline(carrier_->GetExecutor())) {}

Result<void> StreamConn::SetReadDeadline(net::Deadline d) {
  rd_->Set(d);
  return {};
}

Result<void> StreamConn::SetWriteDeadline(net::Deadline d) {
  wd_->Set(d);
  return {};
}

asio::awaitable<bool> StreamConn::WaitRead(net::EventPtr ev) {
  auto dl = rd_->Wait();
  co_return co_await net::WaitAny(ev.get(), dl.get()) != 1;
}

asio::awaitable<bool> StreamConn::WaitWrite(net::EventPtr ev) {
  auto dl = wd_->Wait();
  co_return co_await net::WaitAny(ev.get(), dl.get()) != 1;
}

bool StreamConn::WriteDeadlinePassed() const { return wd_->Wait()->Fired(); }

void EndSession(std::string_view kind, net::Conn& carrier, FrameWriter& writer, const Error& gone,
                const std::optional<Error>& why) {
  if (why && !why->Is(ErrEOF) && !why->Is(ErrClosed)) {
    log::Debugln("[Mux] {} session with {} ended: {}", kind, carrier.RemoteAddr().String(),
                 why->Message());
  }
  writer.Close(gone);
  (void)carrier.Close();
}

}  // namespace quarl::mux
