#include "proxycore/transport/snell/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quarl::snell {

namespace {

bool Reusable(const Snell& s) { return s.EndRead() && !s.Broken(); }

// Marker (when still due), then idle in `p`; closed on any failure.
void Return(SnellPtr s, std::shared_ptr<GenericPool> p) {
  (void)s->SetReadDeadline({});
  (void)s->SetWriteDeadline({});
  if (!Reusable(*s)) {
    (void)s->Close();
    return;
  }
  auto ex = s->GetExecutor();
  asio::co_spawn(
      ex,
      [s = std::move(s), p = std::move(p)]() -> asio::awaitable<void> {
        auto r = co_await s->HalfClose();
        if (!r || !Reusable(*s)) {
          (void)s->Close();
          co_return;
        }
        p->Put(s);
      },
      asio::detached);
}

}  // namespace

PoolConn::PoolConn(SnellPtr s, std::shared_ptr<GenericPool> pool)
    : WrapperConn(s), s_(std::move(s)), pool_(std::move(pool)) {}

PoolConn::~PoolConn() {
  if (!closed_.exchange(true)) (void)s_->Close();
}

asio::awaitable<Result<size_t>> PoolConn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) co_return Unexpected(ErrClosed);
  bool replied = s_->ReplyRead();
  auto n = co_await s_->Read(buf);
  if (!n && !replied && n.error().Is(shadowaead::ErrZeroChunk)) {
    // The previous request's end marker ahead of this reply.
    n = co_await s_->Read(buf);
  }
  co_return n;
}

asio::awaitable<Result<size_t>> PoolConn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) co_return Unexpected(ErrClosed);
  co_return co_await s_->Write(buf);
}

Result<void> PoolConn::CloseWrite() {
  if (closed_.load()) return Unexpected(ErrClosed);
  return s_->CloseWrite();
}

Result<void> PoolConn::Close() {
  if (closed_.exchange(true)) return {};
  Return(s_, pool_);
  return {};
}

Pool::Pool(Dial dial, pool::MillisClock clock)
    : pool_(pool::New<SnellPtr>(
          std::move(dial),
          {pool::WithAge<SnellPtr>(kPoolMaxAgeMs), pool::WithSize<SnellPtr>(kPoolSize),
           pool::WithEvict<SnellPtr>([](SnellPtr s) { (void)s->Close(); }),
           pool::WithClock<SnellPtr>(std::move(clock))})) {}

asio::awaitable<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(ContextPtr ctx) {
  auto s = co_await pool_->GetContext(std::move(ctx));
  if (!s) co_return Unexpected(s.error());
  (*s)->BeginRequest();
  co_return std::make_shared<PoolConn>(std::move(*s), pool_);
}

asio::awaitable<Result<std::shared_ptr<PoolConn>>> Pool::Get() {
  co_return co_await GetContext(Context::Background());
}

void Pool::Put(SnellPtr s) { Return(std::move(s), pool_); }

std::shared_ptr<Pool> NewPool(Pool::Dial dial, pool::MillisClock clock) {
  return std::make_shared<Pool>(std::move(dial), std::move(clock));
}

}  // namespace quarl::snell
