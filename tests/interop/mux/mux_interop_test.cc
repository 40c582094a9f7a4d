// Our smux (versions 1 and 2) and yamux clients against the reference Go
// libraries' servers (the peer's "echo" mode): large transfers on several
// streams at once, then a quiet spell with keepalive on both sides, after
// which the session must still be up: our NOPs keep the Go smux session
// from timing out, and our pings are answered by the Go yamux session while
// we answer its pings.
//
// The Brutal bandwidth exchange both ways for each session protocol: our
// multiplexing client against the peer's server, which answers ok or
// refuses, and the peer's client against our server with Brutal on or off.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/mux.h"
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

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class BrutalInterop : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mux-brutal-" + std::to_string(::getpid()) + "-" + GetParam());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Our client's exchange before its first stream: a peer with Brutal on
// learns our receive ceiling and the stream works (no Brutal module here:
// a warning, and the carrier goes on); a peer with it off refuses, and the
// dial fails with the peer's message.
TEST_P(BrutalInterop, OurClientAgainstThePeerServer) {
  asio::io_context io;
  net::testing::TCPEcho origin(io);
  for (bool peer_on : {true, false}) {
    SCOPED_TRACE(peer_on);
    uint16_t port = net::testing::FreeLoopbackPort();
    auto log_file = dir_ / (peer_on ? "on.log" : "off.log");
    std::vector<std::string> argv{QUARL_MUX_PEER, "server", "-bare", "-listen",
                                  std::to_string(port)};
    if (peer_on) argv.insert(argv.end(), {"-brutal-down", "6250000"});
    interop::Process peer(argv, log_file.string());
    int fd = interop::ConnectLoopback(port, 10s);
    ASSERT_GE(fd, 0) << "the Go peer did not start";
    ::close(fd);
    ClientOptions opt;
    opt.protocol = GetParam();
    opt.brutal = {true, 1000000, 12500000};
    opt.dial = [port](ContextPtr, net::Socksaddr) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await net::testing::DialLoopback(port);
      if (!c) co_return Unexpected(Error("peer refused the carrier"));
      co_return *c;
    };
    auto client = *NewClient(std::move(opt));
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await client->DialContext(
          Context::Background(), *net::Socksaddr::Parse("127.0.0.1:" +
                                                        std::to_string(origin.port())));
      if (!peer_on) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_EQ(conn.error().Message(), "remote error: brutal not enabled");
        }
        co_return;
      }
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      const std::string hello = "over the Brutal carrier";
      (void)co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(hello.data()),
                                     hello.size()});
      std::string got;
      std::array<uint8_t, 256> buf;
      while (got.size() < hello.size()) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      EXPECT_EQ(got, hello);
      (void)(*conn)->Close();
    }());
    client->Reset();
    EXPECT_NE(ReadFile(log_file).find("brutal exchange client-receive=12500000"),
              std::string::npos)
        << ReadFile(log_file);
  }
}

// The peer's client against our server: ok with our ceiling when Brutal is
// on (no module here: a warning, and the carrier goes on), ok=0 with our
// message when it is off.
TEST_P(BrutalInterop, ThePeerClientAgainstOurServer) {
  for (bool ours_on : {true, false}) {
    SCOPED_TRACE(ours_on);
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    ServiceOptions sopt;
    if (ours_on) sopt.brutal = {true, 1000000, 7000000};
    auto service = std::make_shared<Service>(sopt);
    asio::co_spawn(
        io,
        [&acc, service]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            Service::StreamHandler on_stream = [](net::ConnPtr c,
                                                  net::Socksaddr) -> asio::awaitable<void> {
              (void)c->Close();
              co_return;
            };
            Service::PacketHandler on_packet = [](net::PacketConnPtr pc,
                                                  net::Socksaddr) -> asio::awaitable<void> {
              (void)pc->Close();
              co_return;
            };
            asio::co_spawn(acc.get_executor(),
                           service->NewConnection(net::NewTCPConn(std::move(sock)), on_stream,
                                                  on_packet),
                           asio::detached);
          }
        },
        asio::detached);
    auto out = dir_ / (ours_on ? "client-on.out" : "client-off.out");
    interop::Process peer({QUARL_MUX_PEER, "client", "-front", "none", "-proxy",
                           std::to_string(acc.local_endpoint().port()), "-protocol", GetParam(),
                           "-brutal", "3000000", "-streams", "0"},
                          out.string());
    const std::string want = ours_on ? "brutal ok 7000000\nok\n"
                                     : "brutal refused: brutal is not enabled by the server\n";
    // Serve until the peer has said all it will say.
    auto end = std::chrono::steady_clock::now() + 20s;
    std::string got;
    while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(20ms);
      got = ReadFile(out);
    }
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(GoPeer, BrutalInterop, ::testing::Values("smux", "yamux", "h2mux"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quarl::mux
