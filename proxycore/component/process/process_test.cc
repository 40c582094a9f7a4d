#include "proxycore/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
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
  auto listening = [] {
    auto s = std::make_unique<Sock>(AF_INET, SOCK_STREAM, "127.0.0.1");
    listen(s->fd, 4);
    return s;
  };
  auto connect_to = [](int fd, const Sock& server) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  };
  auto bound_client = [](uint16_t port) {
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
  };
  auto first_server = listening();
  auto second_server = listening();

  int old_fd = bound_client(0);
  ASSERT_GE(old_fd, 0);
  ASSERT_EQ(connect_to(old_fd, *first_server), 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(old_fd, reinterpret_cast<sockaddr*>(&self), &len);
  const uint16_t port = ntohs(self.sin_port);
  int accepted = accept(first_server->fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(old_fd);  // closing first leaves this side in TIME_WAIT
  char byte;
  (void)read(accepted, &byte, 1);
  close(accepted);
  usleep(20'000);

  int live = bound_client(port);
  ASSERT_GE(live, 0) << "port " << port << " not reusable";
  ASSERT_EQ(connect_to(live, *second_server), 0);
  auto info = FindProcessName("tcp", netip::Addr::From4({127, 0, 0, 1}), port);
  close(live);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfExe());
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
