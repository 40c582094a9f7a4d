#include "proxycore/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/net/testing.h"

namespace quarl::process {
namespace {

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A socket of the given kind bound to addr:port (port 0: any); closes itself.
struct Sock {
  int fd = -1;
  netip::Addr addr;
  uint16_t port = 0;
  Sock(int family, int type, const char* ip, uint16_t want_port = 0) {
    fd = socket(family, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sa->sin_addr);
      sa->sin_port = htons(want_port);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &sa->sin6_addr);
      sa->sin6_port = htons(want_port);
      len = sizeof *sa;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = netip::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &port);
  }
  ~Sock() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<Sock> Listening() {
  auto s = std::make_unique<Sock>(AF_INET, SOCK_STREAM, "127.0.0.1");
  listen(s->fd, 4);
  return s;
}

int ConnectTo(int fd, const Sock& server) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// A TCP socket on 127.0.0.1:port (0: any) that may share its port.
int BoundClient(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  return ntohs(self.sin_port);
}

// Two servers and a client connected to the first from a port others may
// share (port 0 when that failed). The test closes `fd`.
struct SharableClient {
  std::unique_ptr<Sock> first = Listening(), second = Listening();
  int fd = BoundClient(0);
  uint16_t port = fd >= 0 && ConnectTo(fd, *first) == 0 ? LocalPort(fd) : 0;
};

TEST(FindProcessName, OwnTCPConnection) {
  for (auto [family, ip] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    Sock server(family, SOCK_STREAM, ip);
    if (server.fd < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no IPv6 on this host
    }
    ASSERT_EQ(listen(server.fd, 1), 0);
    Sock client(family, SOCK_STREAM, ip);
    ASSERT_GE(client.fd, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(server.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);

    auto info = FindProcessName("tcp", client.addr, client.port);
    ASSERT_TRUE(info) << ip << ": " << info.error().Message();
    EXPECT_EQ(info->uid, getuid());
    EXPECT_EQ(info->path, SelfExe());
  }
}

// A connection closed earlier from the same port lingers in TIME_WAIT without
// an owner; the live socket on that port is still found.
TEST(FindProcessName, LooksPastATimeWaitSocketOnTheSamePort) {
  SharableClient c;
  ASSERT_NE(c.port, 0);
  const int old_fd = c.fd;
  const uint16_t port = c.port;
  int accepted = accept(c.first->fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(old_fd);  // closing first leaves this side in TIME_WAIT
  char byte;
  (void)read(accepted, &byte, 1);
  close(accepted);
  usleep(20'000);

  int live = BoundClient(port);
  ASSERT_GE(live, 0) << "port " << port << " not reusable";
  ASSERT_EQ(ConnectTo(live, *c.second), 0);
  auto info = FindProcessName("tcp", netip::Addr::From4({127, 0, 0, 1}), port);
  close(live);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfExe());
}

// Connected sockets of two processes share one local port when they lead to
// different peers (as the kernel's port choice for outgoing connections
// allows): the one leading where the connection went is taken.
TEST(FindProcessName, SharedPortIsToldApartByItsPeer) {
  SharableClient c;
  ASSERT_NE(c.port, 0);
  const int ours = c.fd;
  const uint16_t port = c.port;
  const auto& ours_server = c.first;
  const auto& theirs_server = c.second;

  // Another process connects from the same address and port to the other server.
  const std::string script = fmt::format(
      "import socket,sys\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1',{}))\n"
      "s.connect(('127.0.0.1',{}))\n"
      "print('up',flush=True)\n"
      "sys.stdin.read()\n",
      port, theirs_server->port);
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // Our sockets and the pipes' other ends must not live on in the child.
    close_range(3, ~0u, 0);
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char up = 0;  // the child writes "up" once it is connected
  const bool connected = read(from_child[0], &up, 1) == 1 && up == 'u';

  const auto loopback = netip::Addr::From4({127, 0, 0, 1});
  auto mine = FindProcessName("tcp", loopback, port, {{loopback, ours_server->port}});
  auto theirs = FindProcessName("tcp", loopback, port, {{loopback, theirs_server->port}});
  close(to_child[1]);  // the child ends on end of input
  close(from_child[0]);
  waitpid(child, nullptr, 0);
  close(ours);

  ASSERT_TRUE(connected) << "the other process could not share port " << port;
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->path, SelfExe());
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_NE(theirs->path, SelfExe());
  EXPECT_NE(theirs->path.find("python3"), std::string::npos) << theirs->path;
}

TEST(FindProcessName, UDPExactAndUnspecifiedFallback) {
  Sock exact(AF_INET, SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(exact.fd, 0);
  auto info = FindProcessName("udp", exact.addr, exact.port);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfExe());

  // A socket on 0.0.0.0 answers for any local address on its port, and the
  // IPv4-mapped form of the address is the same lookup.
  Sock any(AF_INET, SOCK_DGRAM, "0.0.0.0");
  ASSERT_GE(any.fd, 0);
  for (const char* asked : {"127.0.0.9", "::ffff:127.0.0.9"}) {
    info = FindProcessName("udp", *netip::Addr::Parse(asked), any.port);
    ASSERT_TRUE(info) << asked << ": " << info.error().Message();
    EXPECT_EQ(info->path, SelfExe());
  }
  // TCP has no such fallback.
  Sock tcp_any(AF_INET, SOCK_STREAM, "0.0.0.0");
  ASSERT_EQ(listen(tcp_any.fd, 1), 0);
  auto miss = FindProcessName("tcp", *netip::Addr::Parse("127.0.0.9"), tcp_any.port);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "process not found");
}

TEST(FindProcessName, Errors) {
  auto bad = FindProcessName("all", *netip::Addr::Parse("127.0.0.1"), 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid network");

  // A port nobody holds: bind, note the port, close.
  uint16_t port;
  {
    Sock s(AF_INET, SOCK_DGRAM, "127.0.0.1");
    port = s.port;
  }
  auto miss = FindProcessName("udp", *netip::Addr::Parse("127.0.0.1"), port);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound));
}

TEST(FindProcessName, RunsOnABlockingPool) {
  Sock s(AF_INET, SOCK_DGRAM, "127.0.0.1");
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  auto info = net::testing::RunCo(
      io, FindProcessNameOn(pool.get_executor(), "udp", s.addr, s.port));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfExe());
  pool.join();
}

TEST(FindProcessMode, Texts) {
  EXPECT_EQ(ParseFindProcessMode("ALWAYS"), FindProcessMode::kAlways);
  EXPECT_EQ(ParseFindProcessMode("strict"), FindProcessMode::kStrict);
  EXPECT_EQ(ParseFindProcessMode("Off"), FindProcessMode::kOff);
  auto bad = ParseFindProcessMode("auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid find process mode");
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(String(FindProcessMode::kOff), "off");
}

TEST(FindPackageName, Hook) {
  constant::Metadata m;
  EXPECT_EQ(FindPackageName(m).error().Message(), "not support on this platform");
  SetPackageNameHook([](const constant::Metadata& md) -> Result<std::string> {
    return "pkg:" + std::to_string(md.SrcPort);
  });
  m.SrcPort = 42;
  EXPECT_EQ(FindPackageName(m), "pkg:42");
  SetPackageNameHook(nullptr);
  EXPECT_FALSE(FindPackageName(m));
}

TEST(GetMemoryInfo, OwnProcess) {
  auto mem = GetMemoryInfo(getpid());
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_GT(mem->RSS, 0u);
  EXPECT_GE(mem->VMS, mem->RSS);
  EXPECT_EQ(nlohmann::ordered_json(*mem).dump(),
            fmt::format(R"({{"rss":{},"vms":{}}})", mem->RSS, mem->VMS));
  EXPECT_FALSE(GetMemoryInfo(-1));
}

}  // namespace
}  // namespace quarl::process
