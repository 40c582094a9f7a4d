#include "proxycore/common/net/early.h"

namespace quarl::net {

asio::awaitable<Result<void>> EarlyConn::Response() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    if (!started_) started_ = run = true;
  }
  if (run) {
    auto r = co_await res_();
    {
      std::lock_guard lk(mu_);
      if (!r) err_ = r.error();
    }
    success_.store(r.has_value());
    done_->Fire();
  } else {
    co_await WaitAny(done_.get());
  }
  std::lock_guard lk(mu_);
  if (err_) co_return Unexpected(*err_);
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> EarlyConn::Read(std::span<uint8_t> buf) {
  if (!success_.load()) {
    if (auto r = co_await Response(); !r) co_return Unexpected(r.error());
  }
  co_return co_await inner_->Read(buf);
}

ConnPtr NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc res) {
  return std::make_shared<EarlyConn>(std::move(c), std::move(res));
}

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<void> owner) {
  return std::make_shared<RefConn>(std::move(c), std::move(owner));
}

}  // namespace quarl::net
