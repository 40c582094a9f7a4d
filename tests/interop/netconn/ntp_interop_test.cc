// The SNTP client and the NTP service against chronyd serving on loopback.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/ntp/ntp/service.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Chronyd, OffsetOfALocalServerIsSmall) {
  std::string chronyd = FindBinary("chronyd");
  if (chronyd.empty()) QUARL_SKIP_OR_FAIL() << "chronyd binary not found; install the chrony package";
  fs::path dir = fs::temp_directory_path() / ("chrony-interop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  uint16_t port = net::testing::FreeLoopbackPort();
  {
    std::ofstream conf(dir / "chrony.conf");
    conf << "port " << port << "\n"
         << "bindaddress 127.0.0.1\n"
         << "allow 127.0.0.1\n"
         << "local stratum 1\n"
         << "cmdport 0\n"
         << "pidfile " << (dir / "chronyd.pid").string() << "\n"
         << "driftfile " << (dir / "chrony.drift").string() << "\n";
  }
  Process server({chronyd, "-x", "-d", "-f", (dir / "chrony.conf").string()},
                 (dir / "chronyd.log").string());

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
  auto addr = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(port));

  // chronyd needs a moment to bind and to take up its local reference.
  asio::io_context io;
  Result<ntp::Response> r = Unexpected(Error("not tried"));
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    r = net::testing::RunCo(io, ntp::Exchange(Background(), *dialer, addr, true, 500ms));
    if (r) break;
    std::this_thread::sleep_for(200ms);
  }
  std::string log;
  if (!r) {
    std::ifstream f(dir / "chronyd.log");
    log.assign(std::istreambuf_iterator<char>(f), {});
  }
  fs::remove_all(dir);
  ASSERT_TRUE(r) << r.error().Message() << "\nchronyd log:\n" << log;
  EXPECT_LT(std::chrono::abs(r->clock_offset), 50ms);
  EXPECT_LT(std::chrono::abs(r->time - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace quarl::interop
