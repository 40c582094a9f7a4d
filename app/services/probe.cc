#include "app/services/probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarl::app {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> Connect(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.close(ignored);
  co_return !ec;
}

asio::awaitable<bool> Probe(Clock& clock, uint16_t port) {
  auto r = co_await (Connect(port) || clock.SleepFor(std::chrono::milliseconds(1500)));
  co_return r.index() == 0 && std::get<0>(r);
}

}  // namespace

asio::awaitable<bool> IsListening(Runtime& rt, int port) {
  if (port < 1 || port > 65535) co_return false;
  co_return co_await rt.OnIo(Probe(rt.clock(), static_cast<uint16_t>(port)));
}

}  // namespace quarl::app
