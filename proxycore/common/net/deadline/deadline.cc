#include "proxycore/common/net/deadline/deadline.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::net::deadline {

// ---- Conn ----

Conn::Conn(ConnPtr inner) : WrapperConn(std::move(inner)), pipe_deadline_(inner_->GetExecutor()) {}

bool IsConn(const net::Conn* c) { return dynamic_cast<const Conn*>(c) != nullptr; }

ConnPtr NewConn(ConnPtr inner) { return std::make_shared<Conn>(std::move(inner)); }

void Conn::StartReader(size_t size) {
  // Called with mu_ held.
  running_ = true;
  filled_ = std::make_shared<Event>();
  // Started through post, never inline: co_spawn may run the reader at once
  // on this thread, and an inner read that completes without waiting would
  // then take mu_ while our caller still holds it.
  asio::co_spawn(
      inner_->GetExecutor(),
      [self = shared_from_this(), size]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        Pending p;
        p.data.resize(size);
        auto r = co_await self->inner_->Read(p.data);
        if (r) {
          p.data.resize(*r);
        } else {
          p.data.clear();
          p.err = r.error();
        }
        EventPtr ev;
        {
          std::lock_guard lock(self->mu_);
          self->pending_ = std::move(p);
          self->running_ = false;
          ev = self->filled_;
        }
        ev->Fire();
      },
      asio::detached);
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    EventPtr signal = pipe_deadline_.Wait();
    EventPtr filled;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        // Our Read answers bytes or an error, not both: the bytes go first and
        // the error of the same inner read is answered once they are used up.
        auto& p = *pending_;
        size_t n = std::min(buf.size(), p.data.size() - p.off);
        if (n == 0 && p.err) {
          Error err = *p.err;
          pending_.reset();
          co_return Unexpected(err);
        }
        if (n) std::memcpy(buf.data(), p.data.data() + p.off, n);
        p.off += n;
        if (p.off >= p.data.size() && !p.err) pending_.reset();
        co_return n;
      }
      if (running_) filled = filled_;
    }
    if (filled) {
      size_t which = co_await WaitAny(filled.get(), signal.get());
      if (which == 1 && !filled->Fired()) co_return Unexpected(ErrDeadlineExceeded);
      continue;
    }
    if (signal->Fired()) co_return Unexpected(ErrDeadlineExceeded);
    if (disable_pipe_.load()) co_return co_await inner_->Read(buf);
    if (deadline_.load() == 0) {
      in_read_.store(true);
      auto r = co_await inner_->Read(buf);
      in_read_.store(false);
      co_return r;
    }
    {
      std::lock_guard lock(mu_);
      if (!running_ && !pending_) StartReader(buf.size());
    }
  }
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  co_return co_await inner_->Write(buf);
}

Result<void> Conn::SetReadDeadline(Deadline d) {
  if (disable_pipe_.load()) return inner_->SetReadDeadline(d);
  if (in_read_.load()) {
    disable_pipe_.store(true);
    return inner_->SetReadDeadline(d);
  }
  deadline_.store(d.time_since_epoch().count());
  pipe_deadline_.Set(d);
  return {};
}

bool Conn::ReaderReplaceable() const {
  std::lock_guard lock(mu_);
  if (running_ || pending_) return false;
  return disable_pipe_.load() || deadline_.load() == 0;
}

ConnPtr NewDeadlineConn(ConnPtr c) {
  // Every layer the reader unwrapping passes counts: a deadline Conn that is
  // itself replaceable (no deadline yet) still owns the read deadline.
  for (net::Conn* x = c.get(); x; x = x->ReaderReplaceable() ? x->Upstream() : nullptr) {
    if (IsPipe(x) || IsConn(x)) return c;
  }
  return NewConn(std::move(c));
}

// ---- Pipe ----

namespace {

// One direction of a pipe: the writer offers a run, the reader takes part of
// it and reports the count back.
struct Channel {
  std::mutex mu;
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool offered = false;
  size_t taken = 0;
  EventPtr offer_ev = std::make_shared<Event>();
  EventPtr taken_ev = std::make_shared<Event>();
};

Error OpTimeout(const char* op) {
  return Error(fmt::format("{} pipe: {}", op, ErrDeadlineExceeded.Message()), ErrDeadlineExceeded);
}

}  // namespace

class PipeEnd final : public net::Conn {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<Channel> rd, std::shared_ptr<Channel> wr,
          EventPtr local, EventPtr remote)
      : ex_(ex), rd_(std::move(rd)), wr_(std::move(wr)), local_(std::move(local)),
        remote_(std::move(remote)), read_deadline_(ex), write_deadline_(ex) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (local_->Fired()) co_return Unexpected(ErrClosedPipe);
    if (remote_->Fired()) co_return Unexpected(ErrEOF);
    for (;;) {
      EventPtr dl = read_deadline_.Wait();
      if (dl->Fired()) co_return Unexpected(OpTimeout("read"));
      EventPtr offer, taken;
      size_t n = 0;
      {
        std::lock_guard lock(rd_->mu);
        if (rd_->offered) {
          n = std::min(buf.size(), rd_->len);
          if (n) std::memcpy(buf.data(), rd_->data, n);
          rd_->offered = false;
          rd_->taken = n;
          rd_->offer_ev = std::make_shared<Event>();
          taken = rd_->taken_ev;
        } else {
          offer = rd_->offer_ev;
        }
      }
      if (taken) {
        taken->Fire();
        co_return n;
      }
      size_t which = co_await WaitAny(offer.get(), local_.get(), remote_.get(), dl.get());
      if (which == 1) co_return Unexpected(ErrClosedPipe);
      if (which == 2) co_return Unexpected(ErrEOF);
      if (which == 3) co_return Unexpected(OpTimeout("read"));
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (local_->Fired() || remote_->Fired()) co_return Unexpected(ErrClosedPipe);
    EventPtr dl = write_deadline_.Wait();
    if (dl->Fired()) co_return Unexpected(OpTimeout("write"));
    size_t total = 0;
    do {
      dl = write_deadline_.Wait();
      EventPtr offer, taken;
      {
        std::lock_guard lock(wr_->mu);
        wr_->data = buf.data() + total;
        wr_->len = buf.size() - total;
        wr_->offered = true;
        wr_->taken_ev = taken = std::make_shared<Event>();
        offer = wr_->offer_ev;
      }
      offer->Fire();
      size_t which = co_await WaitAny(taken.get(), local_.get(), remote_.get(), dl.get());
      if (which != 0) {
        std::lock_guard lock(wr_->mu);
        if (wr_->offered) {
          // Withdraw the run; readers must not see it any more.
          wr_->offered = false;
          wr_->offer_ev = std::make_shared<Event>();
          co_return Unexpected(which == 3 ? OpTimeout("write") : ErrClosedPipe);
        }
      }
      {
        std::lock_guard lock(wr_->mu);
        total += wr_->taken;
      }
    } while (total < buf.size());
    co_return total;
  }

  Result<void> Close() override {
    local_->Fire();
    return {};
  }
  Socksaddr LocalAddr() const override { return Socksaddr::FromFqdn("pipe", 0); }
  Socksaddr RemoteAddr() const override { return Socksaddr::FromFqdn("pipe", 0); }
  Result<void> SetDeadline(Deadline d) override {
    if (local_->Fired() || remote_->Fired()) return Unexpected(ErrClosedPipe);
    read_deadline_.Set(d);
    write_deadline_.Set(d);
    return {};
  }
  Result<void> SetReadDeadline(Deadline d) override {
    if (local_->Fired() || remote_->Fired()) return Unexpected(ErrClosedPipe);
    read_deadline_.Set(d);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline d) override {
    if (local_->Fired() || remote_->Fired()) return Unexpected(ErrClosedPipe);
    write_deadline_.Set(d);
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> rd_, wr_;
  EventPtr local_, remote_;
  PipeDeadline read_deadline_, write_deadline_;
};

bool IsPipe(const net::Conn* c) { return dynamic_cast<const PipeEnd*>(c) != nullptr; }

std::pair<ConnPtr, ConnPtr> Pipe(asio::any_io_executor ex) {
  auto a2b = std::make_shared<Channel>();
  auto b2a = std::make_shared<Channel>();
  auto a_done = std::make_shared<Event>();
  auto b_done = std::make_shared<Event>();
  auto a = std::make_shared<PipeEnd>(ex, b2a, a2b, a_done, b_done);
  auto b = std::make_shared<PipeEnd>(ex, a2b, b2a, b_done, a_done);
  return {a, b};
}

}  // namespace quarl::net::deadline
