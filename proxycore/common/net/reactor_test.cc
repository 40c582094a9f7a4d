#include "proxycore/common/net/reactor.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using testing::RunCo;
using testing::SocketPair;

// An owned socket keeps being a stream socket to Asio (the peer's close
// reads as the end), and one made non-blocking counts as such.
TEST(Reactor, OwnedDescriptorKeepsItsStreamState) {
  asio::io_context io;
  for (bool non_blocking : {false, true}) {
    auto [a, b] = SocketPair(io);
    if (non_blocking) {
      int fd = a.native_handle();
      ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }
    OwnDescriptor(a, non_blocking);
    EXPECT_EQ(a.native_non_blocking(), non_blocking);
    asio::write(b, asio::buffer("hi", 2));
    b.close();
    RunCo(io, [&]() -> asio::awaitable<void> {
      std::array<char, 8> buf;
      auto [ec, n] = co_await a.async_read_some(asio::buffer(buf),
                                                asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(buf.data(), n), "hi");
      std::tie(ec, n) = co_await a.async_read_some(asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
    }());
    EXPECT_NE(::fcntl(a.native_handle(), F_GETFL) & O_NONBLOCK, 0);
    a.close();
  }
}

}  // namespace
}  // namespace quarl::net
