// Reuse of Snell connections (protocol version 2): a request borrows an idle
// connection or dials one, and closing it sends the end-of-upload marker and
// returns the connection for the next request.
//
//   auto p = snell::NewPool(dial);               // dial: a ready Snell stream
//   auto c = co_await p->GetContext(ctx);        // PoolConn
//   co_await snell::WriteHeader(**c, host, port, 2);
//   ...                                          // relay until the server's end marker
//   (*c)->Close();                               // back to the pool
//
// Only a connection that read the server's end marker of its response, sent
// its own and saw no failure goes back: any other would hand the rest of an
// old response to the next request. Idle connections live at most 15 s, at
// most 10 are kept.
#pragma once

#include <atomic>
#include <memory>

#include "proxycore/component/pool/pool.h"
#include "proxycore/transport/snell/snell.h"

namespace quarl::snell {

inline constexpr int64_t kPoolMaxAgeMs = 15000;
inline constexpr size_t kPoolSize = 10;

using GenericPool = pool::Pool<SnellPtr>;

class PoolConn final : public net::WrapperConn {
 public:
  PoolConn(SnellPtr s, std::shared_ptr<GenericPool> pool);
  ~PoolConn() override;

  // A marker in place of a reused connection's reply is skipped once.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> CloseWrite() override;
  // Hands the connection back (or closes it when it cannot be reused);
  // succeeds at once.
  Result<void> Close() override;
  net::Conn* Upstream() const override { return nullptr; }

  const SnellPtr& snell() const { return s_; }

 private:
  SnellPtr s_;
  std::shared_ptr<GenericPool> pool_;
  std::atomic<bool> closed_{false};
};

class Pool {
 public:
  using Dial = GenericPool::Factory;
  Pool(Dial dial, pool::MillisClock clock);

  asio::awaitable<Result<std::shared_ptr<PoolConn>>> GetContext(ContextPtr ctx);
  asio::awaitable<Result<std::shared_ptr<PoolConn>>> Get();
  // Sends the marker when still due and keeps the connection idle, or
  // closes it when it cannot be reused.
  void Put(SnellPtr s);

  size_t IdleCount() const { return pool_->IdleCount(); }

 private:
  std::shared_ptr<GenericPool> pool_;
};

std::shared_ptr<Pool> NewPool(Pool::Dial dial, pool::MillisClock clock = pool::SteadyMillis);

}  // namespace quarl::snell
