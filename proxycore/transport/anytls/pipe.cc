#include "proxycore/transport/anytls/pipe.h"

#include <algorithm>
#include <cstring>

namespace quarl::anytls {

Error Pipe::ReadCloseError() {
  std::lock_guard lk(mu_);
  if (!rerr_ && werr_) return *werr_;
  return ErrClosedPipe;
}

Error Pipe::WriteCloseError() {
  std::lock_guard lk(mu_);
  if (!werr_ && rerr_) return *rerr_;
  return ErrClosedPipe;
}

asio::awaitable<Result<size_t>> Pipe::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (done_->Fired()) co_return Unexpected(ReadCloseError());
    net::EventPtr dl = read_deadline_.Wait();
    if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
    net::EventPtr offer, taken;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (offered_) {
        n = std::min(buf.size(), len_);
        if (n) std::memcpy(buf.data(), data_, n);
        offered_ = false;
        taken_ = n;
        offer_ev_ = std::make_shared<net::Event>();
        taken = taken_ev_;
      } else {
        offer = offer_ev_;
      }
    }
    if (taken) {
      taken->Fire();
      co_return n;
    }
    size_t which = co_await net::WaitAny(offer.get(), done_.get(), dl.get());
    if (which == 1) co_return Unexpected(ReadCloseError());
    if (which == 2) co_return Unexpected(ErrDeadlineExceeded);
  }
}

asio::awaitable<Result<size_t>> Pipe::Write(std::span<const uint8_t> b) {
  if (done_->Fired()) co_return Unexpected(WriteCloseError());
  if (write_deadline_.Wait()->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  co_await wr_mu_.Lock();
  net::AsyncLock::Guard unlock{wr_mu_};
  size_t total = 0;
  do {
    net::EventPtr dl = write_deadline_.Wait();
    net::EventPtr offer, taken;
    {
      std::lock_guard lk(mu_);
      data_ = b.data() + total;
      len_ = b.size() - total;
      offered_ = true;
      taken_ev_ = taken = std::make_shared<net::Event>();
      offer = offer_ev_;
    }
    offer->Fire();
    size_t which = co_await net::WaitAny(taken.get(), done_.get(), dl.get());
    if (which != 0) {
      bool withdrawn = false;
      {
        std::lock_guard lk(mu_);
        if (offered_) {
          // No reader took it: readers must not see the run any more.
          offered_ = false;
          offer_ev_ = std::make_shared<net::Event>();
          withdrawn = true;
        }
      }
      if (withdrawn) co_return Unexpected(which == 1 ? WriteCloseError() : ErrDeadlineExceeded);
    }
    std::lock_guard lk(mu_);
    total += taken_;
  } while (total < b.size());
  co_return total;
}

void Pipe::CloseRead(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (!rerr_) rerr_ = err ? *err : ErrClosedPipe;
  }
  done_->Fire();
}

void Pipe::CloseWrite(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (!werr_) werr_ = err ? *err : ErrEOF;
  }
  done_->Fire();
}

Result<void> Pipe::SetReadDeadline(net::Deadline t) {
  if (done_->Fired()) return Unexpected(ErrClosedPipe);
  read_deadline_.Set(t);
  return {};
}

Result<void> Pipe::SetWriteDeadline(net::Deadline t) {
  if (done_->Fired()) return Unexpected(ErrClosedPipe);
  write_deadline_.Set(t);
  return {};
}

}  // namespace quarl::anytls
