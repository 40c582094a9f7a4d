// Our smux (versions 1 and 2) and yamux clients against the reference Go
// libraries' servers (the peer's "echo" mode): large transfers on several
// streams at once, then a quiet spell with keepalive on both sides, after
// which the session must still be up: our NOPs keep the Go smux session
// from timing out, and our pings are answered by the Go yamux session while
// we answer its pings.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/smux.h"
#include "proxycore/transport/mux/testing.h"
#include "proxycore/transport/mux/yamux.h"
#include "tests/interop/netconn/process.h"

namespace quarl::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;
using testing::Pattern;

struct Case {
  const char* name;
  const char* protocol;
  int version;
};

// One stream: `data` out and its echo back, read while writing.
asio::awaitable<bool> Echo(asio::io_context& io, SessionPtr s, std::vector<uint8_t> data) {
  auto st = co_await s->Open();
  if (!st) co_return false;
  auto conn = *st;
  asio::co_spawn(
      io, [conn, data]() -> asio::awaitable<void> { (void)co_await conn->Write(data); },
      asio::detached);
  std::vector<uint8_t> got;
  std::array<uint8_t, 16384> buf;
  while (got.size() < data.size()) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  (void)conn->Close();
  co_return got == data;
}

class MuxInterop : public ::testing::TestWithParam<Case> {};

TEST_P(MuxInterop, TransfersAndAQuietSpellWithKeepalive) {
  const Case& c = GetParam();
  uint16_t port = net::testing::FreeLoopbackPort();
  interop::Process peer({QUARL_MUX_PEER, "echo", "-listen", std::to_string(port), "-protocol",
                         c.protocol, "-version", std::to_string(c.version), "-keepalive",
                         "200ms"},
                        "/dev/null");
  int fd = interop::ConnectLoopback(port, 10s);
  ASSERT_GE(fd, 0) << "the Go peer did not start";
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.assign(asio::ip::tcp::v4(), fd);
  auto carrier = net::NewTCPConn(std::move(sock));
  SessionPtr s;
  if (std::string(c.protocol) == "smux") {
    smux::Config cfg;
    cfg.version = static_cast<uint8_t>(c.version);
    cfg.keep_alive_interval = 100ms;
    cfg.keep_alive_timeout = 2s;
    s = smux::NewClient(carrier, cfg);
  } else {
    s = yamux::NewClient(carrier, {.keep_alive_interval = 100ms, .ping_timeout = 2s});
  }
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        int ok = 0;
        co_await testing::AllAtOnce(io, 4, [&](int i) -> asio::awaitable<void> {
          if (co_await Echo(io, s, Pattern(1000000 + 777 * static_cast<size_t>(i), i))) ++ok;
        });
        EXPECT_EQ(ok, 4);
        // Ten keepalive intervals of the Go side without a stream.
        asio::steady_timer quiet(io, 2s);
        co_await quiet.async_wait(asio::use_awaitable);
        EXPECT_FALSE(s->IsClosed());
        EXPECT_TRUE(co_await Echo(io, s, Pattern(5000, 99)));
      }(),
      60s);
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(GoPeer, MuxInterop,
                         ::testing::Values(Case{"smux1", "smux", 1}, Case{"smux2", "smux", 2},
                                           Case{"yamux", "yamux", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarl::mux
