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
    old = std::exchange(wake_, std::make_shared<net::Event>());
  }
  old->Fire();
}

net::EventPtr Signal::Current() const {
  std::lock_guard lk(mu_);
  return ev_;
}

void Signal::Notify() {
  net::EventPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(ev_, std::make_shared<net::Event>());
  }
  old->Fire();
}

void FrameWriter::Start(std::function<void(const Error&)> on_error) {
  on_error_ = std::move(on_error);
  asio::co_spawn(carrier_->GetExecutor(), Loop(shared_from_this()), asio::detached);
}

FrameWriter::Ticket FrameWriter::Enqueue(std::vector<uint8_t> bytes) {
  auto t = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      queued_ += bytes.size();
      queue_.emplace_back(std::move(bytes), t);
      work_.Notify();
      return t;
    }
    t->err = *closed_;
  }
  t->done.Fire();
  return t;
}

asio::awaitable<Result<void>> FrameWriter::Wait(Ticket t) {
  co_await net::WaitAny(&t->done);
  if (t->err) co_return Unexpected(*t->err);
  co_return Result<void>{};
}

asio::awaitable<void> FrameWriter::WaitBelow(size_t limit) {
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu_);
      if (closed_ || queued_ <= limit) co_return;
      ev = drained_.Current();
    }
    co_await net::WaitAny(ev.get());
  }
}

void FrameWriter::Close(const Error& why) {
  std::deque<std::pair<std::vector<uint8_t>, Ticket>> left;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = why;
    left.swap(queue_);
    queued_ = 0;
  }
  for (auto& [b, t] : left) {
    t->err = why;
    t->done.Fire();
  }
  work_.Notify();
  drained_.Notify();
}

asio::awaitable<void> FrameWriter::Loop(std::shared_ptr<FrameWriter> self) {
  constexpr size_t kBatch = 256 * 1024;
  for (;;) {
    std::vector<uint8_t> buf;
    std::vector<Ticket> batch;
    net::EventPtr ev;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      // The frames of this write, and their size: one buffer of that size,
      // not one grown frame by frame.
      size_t n = 0, total = 0;
      for (auto it = self->queue_.begin();
           it != self->queue_.end() && (n == 0 || total < kBatch); ++it, ++n) {
        total += it->first.size();
      }
      if (n == 1) {
        buf = std::move(self->queue_.front().first);
      } else if (n > 1) {
        buf.reserve(total);
      }
      for (size_t i = 0; i < n; ++i) {
        auto& [b, t] = self->queue_.front();
        if (n > 1) buf.insert(buf.end(), b.begin(), b.end());
        batch.push_back(std::move(t));
        self->queue_.pop_front();
      }
      self->queued_ -= std::min(self->queued_, buf.size());
      if (batch.empty()) ev = self->work_.Current();
    }
    if (ev) {
      co_await net::WaitAny(ev.get());
      continue;
    }
    self->drained_.Notify();
    auto w = co_await self->carrier_->Write(buf);
    for (auto& t : batch) {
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
  chunks_.push_back(std::move(b));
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
