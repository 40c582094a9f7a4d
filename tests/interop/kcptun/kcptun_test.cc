// The kcptun client against Debian's kcptun-server (a black box) in front of
// a loopback TCP echo: every packet cipher both know, each mode, with and
// without compression, smux versions 1 and 2, with and without FEC; `conn`
// spreading streams over sessions; `autoexpire` and the scavenger on a
// clock the test moves.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/kcptun/kcptun.h"
#include "proxycore/transport/kcptun/testing.h"

namespace quarl::kcptun {
namespace {

namespace ip = asio::ip;

bool UdpBound(uint16_t port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(udp, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// kcptun-server in its own process group, stopped with the group.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  ServerProcess(std::vector<std::string> args, uint16_t target) {
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      port = net::testing::FreeLoopbackPort();
      std::vector<std::string> argv = {"/usr/bin/kcptun-server",
                                       "-l",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-t",
                                       "127.0.0.1:" + std::to_string(target),
                                       "--quiet"};
      argv.insert(argv.end(), args.begin(), args.end());
      pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
      }
      setpgid(pid, pid);
      for (int i = 0; i < 200; ++i) {
        if (UdpBound(port)) return;
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      Stop();
    }
  }
  void Stop() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    while (waitpid(-pid, nullptr, 0) > 0) {
    }
    pid = -1;
  }
  ~ServerProcess() { Stop(); }
};

asio::awaitable<void> EchoServer(ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(
        acc.get_executor(),
        [s = std::move(sock)]() mutable -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto [e1, n] = co_await s.async_read_some(asio::buffer(buf),
                                                      asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
            auto [e2, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                      asio::as_tuple(asio::use_awaitable));
            if (e2) co_return;
          }
        },
        asio::detached);
  }
}

struct Case {
  std::string crypt = "aes", mode = "fast";
  bool nocomp = false;
  int smuxver = 1;
  int ds = 10, ps = 3;
  int drop_every = 0;  // our datagrams lost: every n-th, none at 0
};

// Drops every n-th datagram sent (a fixed pattern).
class LossyConn : public net::PacketConn {
 public:
  LossyConn(net::PacketConnPtr inner, int every) : inner_(std::move(inner)), every_(every) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    if (++n_ % every_ == 0) co_return b.size();
    co_return co_await inner_->WriteTo(b, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  net::PacketConnPtr inner_;
  int every_;
  int n_ = 0;
};

std::string Name(const Case& c) {
  return c.crypt + " " + c.mode + (c.nocomp ? " nocomp" : "") + " smux" +
         std::to_string(c.smuxver) + " fec" + std::to_string(c.ds) + "+" + std::to_string(c.ps);
}

void RunCase(const Case& c) {
  SCOPED_TRACE(Name(c));
  asio::io_context io;
  ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, EchoServer(acc), asio::detached);
  std::vector<std::string> args = {"--key",  "interop key", "--crypt", c.crypt,
                                   "--mode", c.mode,        "--smuxver", std::to_string(c.smuxver),
                                   "--ds",   std::to_string(c.ds), "--ps", std::to_string(c.ps)};
  if (c.nocomp) args.push_back("--nocomp");
  ServerProcess server(args, acc.local_endpoint().port());
  ASSERT_GT(server.pid, 0);
  Config cfg;
  cfg.Key = "interop key";
  cfg.Crypt = c.crypt;
  cfg.Mode = c.mode;
  cfg.NoComp = c.nocomp;
  cfg.SmuxVer = c.smuxver;
  cfg.DataShard = c.ds;
  cfg.ParityShard = c.ps;
  cfg.Conn = 2;
  Client client(cfg);
  const uint16_t port = server.port;
  const int drop = c.drop_every;
  DialFunc dial = [&io, port, drop]() -> asio::awaitable<Result<PacketDial>> {
    ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    net::PacketConnPtr pc = std::make_shared<net::EnhanceUDPConn>(std::move(s));
    if (drop) pc = std::make_shared<LossyConn>(pc, drop);
    co_return PacketDial{pc, net::Socksaddr::FromAddrPort(
                                 {*netip::Addr::Parse("127.0.0.1"), port})};
  };
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    for (size_t size : {size_t{200000}, size_t{10}, size_t{70000}}) {
      auto s = co_await client.OpenStream(Context::Background(), dial);
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 13) ^ (i >> 8));
      EXPECT_TRUE(co_await (*s)->Write(data));
      std::vector<uint8_t> got(size);
      EXPECT_TRUE(co_await net::io::ReadFull(**s, got));
      EXPECT_EQ(got, data);
      (void)(*s)->Close();
    }
  }());
  acc.close();
}

TEST(KcptunInteropTest, EveryCipherTheServerKnows) {
  for (const char* crypt : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5",
                            "3des", "tea", "xtea", "xor", "sm4", "none"}) {
    Case c;
    c.crypt = crypt;
    RunCase(c);
  }
}

TEST(KcptunInteropTest, ModesCompressionSmuxVersionsAndFec) {
  for (const Case& c : {Case{"aes", "normal", true, 1, 0, 0}, Case{"aes", "fast2", false, 2, 10, 3},
                        Case{"aes", "fast3", true, 2, 10, 3}, Case{"aes", "fast", false, 2, 0, 0},
                        Case{"salsa20", "fast3", false, 1, 4, 2},
                        Case{"aes", "fast3", true, 1, 10, 3, /*drop_every=*/10}}) {
    RunCase(c);
  }
}

// A kcptun-server in front of a loopback echo, and a dial function that
// counts the packet connections it makes.
struct EchoBehindServer {
  asio::io_context io;
  ip::tcp::acceptor acc{io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<ServerProcess> server;
  std::vector<uint16_t> dialed;  // local UDP ports, one per session
  std::vector<net::PacketConnPtr> sockets;  // the same sessions' sockets

  EchoBehindServer() {
    asio::co_spawn(io, EchoServer(acc), asio::detached);
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--key", "interop key"}, acc.local_endpoint().port());
  }
  ~EchoBehindServer() { acc.close(); }
  DialFunc Dial() {
    return [this]() -> asio::awaitable<Result<PacketDial>> {
      ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
      dialed.push_back(s.local_endpoint().port());
      net::PacketConnPtr pc = std::make_shared<net::EnhanceUDPConn>(std::move(s));
      sockets.push_back(pc);
      co_return PacketDial{pc, net::Socksaddr::FromAddrPort(
                                   {*netip::Addr::Parse("127.0.0.1"), server->port})};
    };
  }
};

// True when `size` bytes written to `s` come back whole.
asio::awaitable<bool> Echoes(net::Conn& s, size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
  if (!co_await s.Write(data)) co_return false;
  std::vector<uint8_t> got(size);
  if (!co_await net::io::ReadFull(s, got)) co_return false;
  co_return got == data;
}

TEST(KcptunInteropTest, ConnThreePutsSixStreamsOnThreeSessions) {
  EchoBehindServer env;
  ASSERT_GT(env.server->pid, 0);
  Config cfg;
  cfg.Key = "interop key";
  cfg.Conn = 3;
  Client client(cfg);
  net::testing::RunCo(env.io, [&]() -> asio::awaitable<void> {
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 6; ++i) {
      auto s = co_await client.OpenStream(Context::Background(), env.Dial());
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(*s);
    }
    // All six open at once, each relaying its own bytes.
    for (size_t i = 0; i < streams.size(); ++i) {
      EXPECT_TRUE(co_await Echoes(*streams[i], 30000 + i * 1000, static_cast<uint8_t>(i)))
          << "stream " << i;
    }
    for (auto& s : streams) (void)s->Close();
  }());
  ASSERT_EQ(env.dialed.size(), 3u);
  EXPECT_EQ(std::set<uint16_t>(env.dialed.begin(), env.dialed.end()).size(), 3u);
}

// Six streams opened at once, each dial taking a while (as a resolving dial
// does): three sessions, on slots 0, 1, 2, 0, 1, 2, every stream relaying.
TEST(KcptunInteropTest, ParallelOpensFillTheSlotsInTurn) {
  EchoBehindServer env;
  ASSERT_GT(env.server->pid, 0);
  Config cfg;
  cfg.Key = "interop key";
  cfg.Conn = 3;
  Client client(cfg);
  std::vector<uint16_t> ports(6);
  int ok = 0;
  const int done = testing::OpenInParallel(
      env.io, client, testing::Delayed(env.io, env.Dial(), std::chrono::milliseconds(20)), 6,
      [&](int i, net::ConnPtr s) -> asio::awaitable<void> {
        if (!s) co_return;
        ports[i] = s->LocalAddr().port;
        if (co_await Echoes(*s, 20000 + i * 1000, static_cast<uint8_t>(i))) ++ok;
        (void)s->Close();
      });
  EXPECT_EQ(done, 6);
  EXPECT_EQ(ok, 6);
  ASSERT_EQ(env.dialed.size(), 3u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ports[i], env.dialed[i % 3]) << "stream " << i;
}

// `ratelimit` paces what our session sends to the server (whose answers are
// not limited), and `dscp` marks our socket; the bytes still come back whole.
TEST(KcptunInteropTest, RateLimitAndDscp) {
  EchoBehindServer env;
  ASSERT_GT(env.server->pid, 0);
  Config cfg;
  cfg.Key = "interop key";
  cfg.NoComp = true;  // nocomp on both ends, so the paced bytes are the data's
  cfg.RateLimit = 200000;
  cfg.DSCP = 46;
  // The server of EchoBehindServer compresses: give this one nocomp too.
  env.server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--key", "interop key", "--nocomp"}, env.acc.local_endpoint().port());
  ASSERT_GT(env.server->pid, 0);
  Client client(cfg);
  constexpr size_t kSize = 150000;
  const auto start = std::chrono::steady_clock::now();
  net::testing::RunCo(
      env.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await client.OpenStream(Context::Background(), env.Dial());
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_TRUE(co_await Echoes(**s, kSize, 9));
        (void)(*s)->Close();
      }(),
      std::chrono::seconds(30));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With FEC parity (3 to every 10) at least 1.3 times the data leaves.
  const double floor = 1.3 * kSize / cfg.RateLimit - 0.1;
  EXPECT_GE(secs, floor);
  EXPECT_LE(secs, 3 * floor + 1);
  ASSERT_EQ(env.sockets.size(), 1u);
  int tos = -1;
  socklen_t len = sizeof tos;
  auto& sock = static_cast<net::EnhanceUDPConn&>(*env.sockets[0]).Socket();
  ASSERT_EQ(getsockopt(sock.native_handle(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 46 << 2);
}

TEST(KcptunInteropTest, AutoExpireMovesNewStreamsAndTheScavengerClosesTheOldSession) {
  EchoBehindServer env;
  ASSERT_GT(env.server->pid, 0);
  Config cfg;
  cfg.Key = "interop key";
  cfg.AutoExpire = 20;
  cfg.ScavengeTTL = 10;
  net::Clock::time_point now = net::Clock::now();
  Client client(cfg, [&now] { return now; });
  net::testing::RunCo(env.io, [&]() -> asio::awaitable<void> {
    auto a = co_await client.OpenStream(Context::Background(), env.Dial());
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_TRUE(co_await Echoes(**a, 20000, 1));
    now += std::chrono::seconds(19);  // not expired yet: the same session
    auto a2 = co_await client.OpenStream(Context::Background(), env.Dial());
    EXPECT_TRUE(a2);
    EXPECT_EQ(env.dialed.size(), 1u);

    now += std::chrono::seconds(2);  // 21 s: expired, a new stream gets a new session
    auto b = co_await client.OpenStream(Context::Background(), env.Dial());
    EXPECT_TRUE(b);
    if (!b) co_return;
    EXPECT_EQ(env.dialed.size(), 2u);
    EXPECT_TRUE(co_await Echoes(**b, 20000, 2));

    // Within the ttl (expiry at 20 s + 10 s) the old session's streams live on.
    now += std::chrono::seconds(8);  // 29 s
    client.ScavengeOnce();
    EXPECT_TRUE(co_await Echoes(**a, 20000, 3));

    now += std::chrono::seconds(2);  // 31 s: past the ttl, the scavenger closes it
    client.ScavengeOnce();
    EXPECT_FALSE(co_await Echoes(**a, 100, 4));
    EXPECT_TRUE(co_await Echoes(**b, 20000, 5));
    EXPECT_EQ(env.dialed.size(), 2u);
    (void)(*b)->Close();
  }());
}

}  // namespace
}  // namespace quarl::kcptun
