// systemd-resolved is played by a fake org.freedesktop.resolve1 on a
// private system bus (dbus-daemon with a socket in a temporary directory),
// nscd by a listening socket and a stand-in program.
#include "proxycore/listener/tun/stack/flush.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/listener/tun/stack/dbus.h"
#include "proxycore/listener/tun/stack/device.h"
#include "proxycore/log/testing.h"
#include "tests/testing/require.h"

namespace quarl::tunstack {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

dbus::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A unix socket listening at `path`, accepting nothing.
int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when something listens on the unix socket at `path`.
bool ConnectsUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::vector<uint8_t> RequestNameBody(const std::string& name) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  u32(4);  // DBUS_NAME_FLAG_DO_NOT_QUEUE
  return b;
}

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("dbus-daemon")) QUARL_SKIP_OR_FAIL() << "dbus-daemon is not installed";
    char tmpl[] = "/tmp/quarl-flush-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bus_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << bus_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      std::string conf = "--config-file=" + dir_ + "/bus.conf";
      ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(daemon_, 0);
    // The socket file appears at bind, before the daemon listens: wait
    // until a connection is taken.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = ConnectsUnix(dir_ + "/bus");
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "dbus-daemon did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.c_str(), 1);
    // No nscd unless a test makes one.
    SetNscdForTest(dir_ + "/no-nscd", dir_ + "/no-such-program");
  }
  void TearDown() override {
    stop_ = true;
    if (fake_.joinable()) fake_.join();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    SetNscdForTest("", "");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Owns org.freedesktop.resolve1 and answers FlushCaches until TearDown.
  void StartFakeResolved() {
    auto c = dbus::Conn::Open(bus_, In(2s));
    ASSERT_TRUE(c) << c.error().Message();
    auto owned = c->Call({.path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = "RequestName",
                          .destination = "org.freedesktop.DBus",
                          .signature = "su",
                          .body = RequestNameBody("org.freedesktop.resolve1")},
                         In(2s));
    ASSERT_TRUE(owned) << owned.error().Message();
    fake_ = std::thread([this, c = std::make_shared<dbus::Conn>(std::move(*c))] {
      while (!stop_) {
        auto m = c->Read(In(100ms));
        if (!m) continue;
        if (m->type != dbus::kMethodCall) continue;
        const bool flush = m->member == "FlushCaches" && m->path == "/org/freedesktop/resolve1" &&
                           m->interface == "org.freedesktop.resolve1.Manager";
        if (flush) {
          if (m->flags & dbus::kNoAutoStart) no_auto_start_++;
          flushes_++;
        }
        dbus::Message reply{.type = flush ? uint8_t{dbus::kMethodReturn} : uint8_t{dbus::kError},
                            .reply_serial = m->serial,
                            .error_name = flush ? "" : "org.freedesktop.DBus.Error.UnknownMethod",
                            .destination = m->sender};
        (void)c->Send(reply);
      }
    });
  }

  bool WaitFlushes(int n, std::chrono::milliseconds d = 3s) {
    for (auto end = In(d); std::chrono::steady_clock::now() < end;) {
      if (flushes_.load() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return flushes_.load() >= n;
  }

  std::string dir_, bus_;
  pid_t daemon_ = -1;
  std::thread fake_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flushes_{0}, no_auto_start_{0};
};

TEST_F(FlushTest, AsksResolvedOnlyWhereItRuns) {
  auto sub = *log::Subscribe();
  // The bus runs, resolved does not: no error, no wait, nothing logged.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(FlushDNSCacheNow().resolved);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  StartFakeResolved();
  auto o = FlushDNSCacheNow();
  EXPECT_TRUE(o.resolved);
  EXPECT_FALSE(o.nscd);
  EXPECT_EQ(flushes_.load(), 1);
  EXPECT_EQ(no_auto_start_.load(), 1) << "a stopped resolver is not started for a flush";

  // No bus at all.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/none").c_str(), 1);
  EXPECT_FALSE(FlushDNSCacheNow().resolved);
  EXPECT_EQ(flushes_.load(), 1);
  EXPECT_TRUE(log::testing::DrainPayloads(sub).empty());
  log::UnSubscribe(sub);
}

TEST_F(FlushTest, RunsNscdOnlyWhereItListens) {
  const std::string args = dir_ + "/nscd-args";
  const std::string program = dir_ + "/nscd";
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> " << args << "\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string socket = dir_ + "/nscd.socket";
  SetNscdForTest(socket, program);

  EXPECT_FALSE(FlushDNSCacheNow().nscd) << "no socket";
  int fd = ListenUnix(socket);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FlushDNSCacheNow().nscd);
  ::close(fd);  // the file stays: a stopped nscd
  EXPECT_FALSE(FlushDNSCacheNow().nscd);
  std::ifstream in(args);
  std::stringstream ran;
  ran << in.rdbuf();
  EXPECT_EQ(ran.str(), "-i hosts\n") << "run once, while it listened";
}

TEST_F(FlushTest, DoesNotHoldUpTheCaller) {
  // A bus that accepts and never answers.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/mute").c_str(), 1);
  int fd = ListenUnix(dir_ + "/mute");
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  FlushDNSCache();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // It did try, on its own thread.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  ::close(fd);
}

// The device's hooks: installing auto-routes flushes, and so does closing.
TEST_F(FlushTest, AutoRouteAndCloseFlush) {
  if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) QUARL_SKIP_OR_FAIL() << "no /dev/net/tun";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  StartFakeResolved();

  Options o;
  o.Name = "qflush0";
  o.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
  o.MTU = 1500;
  auto plain = Device::Open(o);
  ASSERT_TRUE(plain) << plain.error().Message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flushes_.load(), 0) << "no routes, nothing to flush";
  (*plain)->Close();
  EXPECT_TRUE(WaitFlushes(1)) << "closing flushes";
  (*plain)->Close();

  o.Name = "qflush1";
  o.AutoRoute = true;
  auto routed = Device::Open(o);
  ASSERT_TRUE(routed) << routed.error().Message();
  EXPECT_TRUE(WaitFlushes(2)) << "after the routes went in";
  (*routed)->Close();
  EXPECT_TRUE(WaitFlushes(3));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flushes_.load(), 3) << "a second Close flushes nothing";
}

}  // namespace
}  // namespace quarl::tunstack
