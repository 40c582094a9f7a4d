// Small pieces of the AnyTLS transport: the key-value text of settings frames
// and padding schemes, a one-shot watchdog and a periodic task.
//
//   auto m = anytls::StringMapFromBytes(text);      // "k=v\nk2=v2"
//   auto cancel = anytls::NewDeadlineWatcher(ex, 3s, [s] { s->Close(); });
//   cancel();                                       // f never runs
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::anytls {

namespace asio = boost::asio;

// Lines of key "=" value. Parsing cuts each line at its first "=", skips lines
// without one, trims nothing and lets a later line win over an earlier one.
using StringMap = std::unordered_map<std::string, std::string>;

StringMap StringMapFromBytes(std::span<const uint8_t> bytes);
StringMap StringMapFromBytes(std::string_view text);
// A decimal integer with an optional sign, the whole text and nothing else.
bool ParseInt64(std::string_view s, int64_t& out);

// One line per entry joined by single line feeds, in the map's own order.
std::vector<uint8_t> ToBytes(const StringMap& m);

// Opens a new connection to the server; the session pool dials through it.
using DialOutFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(ContextPtr)>;

// Runs `f` on `ex` once `d` has passed unless the returned function was called
// first. Cancelling twice, or after `f` ran, does nothing.
std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, std::chrono::nanoseconds d,
                                         std::function<void()> f);

// Every `interval`, runs `f`; ends once `ctx` is done (checked after each
// run). A fault escaping `f` is logged as a bug and ends the routine only.
void StartRoutine(asio::any_io_executor ex, ContextPtr ctx, std::chrono::nanoseconds interval,
                  std::function<void()> f);

// Logs the fault being handled (call inside `catch (...)`) as a bug of a
// background task, which then ends without taking the process with it.
void LogBug();

}  // namespace quarl::anytls
