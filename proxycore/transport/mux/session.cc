#include "proxycore/transport/mux/session.h"

#include <algorithm>
#include <cstring>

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
    size_t i = abort ? co_await net::WaitAny(w.get(), abort) : co_await net::WaitAny(w.get());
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

}  // namespace quarl::mux
