// Pieces the AnyTLS tests share: a server stream handler that echoes, and a
// coroutine sleep.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/anytls/session.h"

namespace quarl::anytls::testing {

// Reads what the stream's peer sends and writes it back, after the open report.
inline asio::awaitable<void> Echo(StreamPtr s) {
  (void)co_await s->HandshakeSuccess();
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  (void)s->Close();
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quarl::anytls::testing
