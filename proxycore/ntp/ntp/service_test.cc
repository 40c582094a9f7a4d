#include "proxycore/ntp/ntp/service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/log/log.h"

namespace quarl::ntp {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, ShortForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},           {2s, "2s"},         {1500ms, "1.5s"},   {250ms, "250ms"},
      {123s + 500ms, "2m3.5s"}, {1500us, "1.5ms"}, {42ns, "42ns"},     {3h + 1s, "3h0m1s"},
      {2000012345ns, "2.000012345s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A responder that answers every request with its clock `ahead` of ours.
class FakeServer {
 public:
  explicit FakeServer(std::chrono::nanoseconds ahead, uint8_t stratum = 1) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t sl = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this, ahead, stratum] {
      while (!stop_) {
        uint8_t buf[128];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 48) continue;
        ++requests;
        uint8_t resp[48] = {};
        resp[0] = (0 << 6) | (4 << 3) | 4;
        resp[1] = stratum;
        std::memcpy(resp + 24, buf + 40, 8);
        auto t = std::chrono::system_clock::now() + ahead;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        uint64_t v = ((static_cast<uint64_t>(ns / 1000000000) + 2208988800ULL) << 32) |
                     ((static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000);
        for (int i = 0; i < 8; ++i) resp[32 + i] = resp[40 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        ::sendto(fd_, resp, sizeof(resp), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Collects log lines until `pred` holds or `limit` passes.
class LogWatch {
 public:
  LogWatch() : sub_(*log::Subscribe()) {}
  ~LogWatch() { log::UnSubscribe(sub_); }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Count(needle) > 0) return true;
      auto left = end - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      if (auto ev = sub_->RecvFor(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        lines.push_back(ev->payload);
      }
    }
  }
  int Count(const std::string& needle) {
    while (auto ev = sub_->TryRecv()) lines.push_back(ev->payload);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;

 private:
  log::Subscription sub_;
};

std::chrono::nanoseconds Skew() { return Now() - std::chrono::system_clock::now(); }

// The offset is stored just after the measurement is logged.
void WaitOffset() {
  for (auto end = std::chrono::steady_clock::now() + 2s;
       GetOffset() == 0ns && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
}

TEST(NTPService, ServerAheadMovesNowAndStopResetsIt) {
  FakeServer server(2s);
  LogWatch logs;
  ReCreateNTPService(server.Addr(), 30, "", false);
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by "));
  EXPECT_EQ(logs.Count("NTP service start, sync system time is false"), 1);
  WaitOffset();
  EXPECT_NEAR(std::chrono::duration<double>(Skew()).count(), 2.0, 0.05);
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), 2.0, 0.05);

  ReCreateNTPService("", 30, "", false);
  ReCreateNTPService("127.0.0.1:1", 0, "", false);  // no positive interval: off
  ASSERT_TRUE(logs.WaitFor("NTP service stop"));
  for (auto end = std::chrono::steady_clock::now() + 2s;
       GetOffset() != 0ns && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(GetOffset(), 0ns);
  // Each re-creation logs its stop from the stopping service's own thread.
  for (auto end = std::chrono::steady_clock::now() + 2s;
       logs.Count("NTP service stop") < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs.Count("NTP service stop"), 2);
  EXPECT_EQ(server.requests.load(), 1);
}

TEST(NTPService, SystemClockWriteFailsOnceThenStaysOff) {
  FakeServer server(-1500ms);
  LogWatch logs;
  std::atomic<int> calls{0};
  timeval seen{};
  internal::SetSetTimeOfDay([&](const timeval& tv) {
    ++calls;
    seen = tv;
    errno = EPERM;
    return -1;
  });
  ReCreateNTPService(server.Addr(), 30, "", true);
  ASSERT_TRUE(logs.WaitFor("Write time to system: "));
  EXPECT_EQ(logs.Count("System clock is ahead of NTP time by "), 1);
  EXPECT_EQ(logs.Count("ot permitted"), 1);
  WaitOffset();
  EXPECT_EQ(calls.load(), 1);
  // The server's transmit time went to the call: 1.5 s behind us.
  double set_at = seen.tv_sec + seen.tv_usec / 1e6;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(now - set_at, 1.5, 0.1);
  // The offset was stored all the same.
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), -1.5, 0.05);
  ReCreateNTPService("", 0, "", false);
  internal::SetSetTimeOfDay([](const timeval& tv) { return ::settimeofday(&tv, nullptr); });
}

TEST(Exchange, RejectsKissOfDeathAndTimesOut) {
  asio::io_context io;
  class Direct final : public constant::Dialer {
   public:
    asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
      co_return Unexpected(ErrNoSupport);
    }
    asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                             netip::AddrPort) override {
      asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
      co_return net::PacketConnPtr(net::NewEnhanceUDPConn(std::move(s)));
    }
  };
  auto dialer = proxydialer::NewToolkitDialer(std::make_shared<Direct>());

  FakeServer kod(0ns, /*stratum=*/0);
  auto r = net::testing::RunCo(
      io, Exchange(Background(), *dialer, *net::Socksaddr::Parse(kod.Addr()), true, 2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kiss of death received");

  // Nobody answers: bounded by the time limit.
  auto t0 = std::chrono::steady_clock::now();
  auto silent = net::testing::RunCo(
      io, Exchange(Background(), *dialer, *net::Socksaddr::Parse("127.0.0.1:9"), true, 100ms));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().IsTimeout()) << silent.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace quarl::ntp
