// Test helpers for the kcptun client: a dial that takes its time, and
// streams opened by several callers at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/kcptun/kcptun.h"

namespace quarl::kcptun::testing {

// `inner` after `delay`, as a dial that resolves the server first.
inline DialFunc Delayed(asio::io_context& io, DialFunc inner, std::chrono::milliseconds delay) {
  return [&io, inner = std::move(inner), delay]() -> asio::awaitable<Result<PacketDial>> {
    asio::steady_timer t(io, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await inner();
  };
}

// `n` callers open a stream each at once and hand it to `use(i, stream)`
// (a failed open is passed as nullptr); returns how many finished within
// `limit`.
inline int OpenInParallel(asio::io_context& io, Client& client, const DialFunc& dial, int n,
                          std::function<asio::awaitable<void>(int, net::ConnPtr)> use,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&client, dial, use, done, i]() -> asio::awaitable<void> {
          auto s = co_await client.OpenStream(Context::Background(), dial);
          co_await use(i, s ? *s : nullptr);
          ++*done;
        },
        asio::detached);
  }
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (auto end = std::chrono::steady_clock::now() + limit;
         *done < n && std::chrono::steady_clock::now() < end;) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }(), limit + std::chrono::seconds(5));
  return *done;
}

}  // namespace quarl::kcptun::testing
