// The local proxy port change against the real core through libquarl.so:
// the model's offline core stands in for the tunnel's (the tunnel is forced
// connected), and other programs hold the ports asked for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/probe.h"
#include "app/services/testing/helpers.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;
using tcp = asio::ip::tcp;

const std::string kInUse = "Port unavailable (maybe in use); reverted";

// A socket bound to 127.0.0.1:port without listening (nor SO_REUSEADDR).
class BoundSocket {
 public:
  explicit BoundSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BoundSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(SettingsCoreTest, PortTakenByAnotherProgramIsRefusedAndAnUnusablePortReverted) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string()),
      data("XDG_DATA_HOME", (dir.path() / "data").string()), cache("XDG_CACHE_HOME", (dir.path() / "cache").string()),
      bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  asio::io_context io;
  Runtime rt(io.get_executor());
  Settings settings(Settings::DefaultPath());
  Keychain keychain("org.kelo.settings-core-test");
  DeviceIdentity device(keychain, "linux", "1.0.1");
  HttpClient http(rt);
  ApiRoute route(rt, http, settings, "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()), "Kelo/v1");
  PanelClient panel(rt, http, route, settings, device, PanelOptions{.app_version = "1.0.1"});
  ControllerClient controller(rt, http);
  auto engine = MakeLibraryEngine();
  StandInTunnel tunnel;

  int start = FreeLoopbackPort();
  settings.Set("localProxyPort", start);
  keychain.Save("session", EncodeSession(Session{"a@b.example", "tok", "http://127.0.0.1:1/sub"}));
  std::filesystem::create_directories(ContainerDirectory());
  std::ofstream(ContainerDirectory() / "profile.yaml")
      << "proxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n  - {name: Main, type: select, proxies: [node-a]}\n"
         "rules:\n  - MATCH,Main\n";
  BuildSettings build;
  build.offline_controller_port = FreeLoopbackPort();
  build.tunnel_controller_port = FreeLoopbackPort();
  ModelServices s{&rt, &settings, &keychain, &device, &route, &panel, &controller, engine.get(), &tunnel, {}};
  AppState app(s, build);
  RunCo(io, app.RestoreSession());
  RunCo(io, app.WaitProfileFetch());
  RunCo(io, app.WaitDeviceTrust());
  ASSERT_TRUE(app.coreReady()) << app.error().value_or("");
  // The offline core answers the tunnel's requests.
  app.SetStatus(VpnStatus::kConnected);

  {
    // Another program accepts on the port: the core's listener would fail
    // while the check after the change found that program.
    asio::io_context other;
    uint16_t port = FreeLoopbackPort();
    tcp::acceptor program(other, {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(RunCo(io, app.SetLocalProxyPort(port)), kInUse);
    EXPECT_EQ(app.localProxyPort(), start);
    EXPECT_EQ(settings.GetInteger("localProxyPort"), start);
  }
  {
    // Bound but not listening: the core takes the change and cannot listen.
    uint16_t port = FreeLoopbackPort();
    BoundSocket holder(port);
    ASSERT_TRUE(holder.bound());
    EXPECT_EQ(RunCo(io, app.SetLocalProxyPort(port)), kInUse);
    EXPECT_EQ(app.localProxyPort(), start);
    EXPECT_EQ(settings.GetInteger("localProxyPort"), start);
    EXPECT_TRUE(RunCo(io, IsListening(rt, start)));  // the core is back on the old port
  }
  {
    uint16_t port = FreeLoopbackPort();
    EXPECT_EQ(RunCo(io, app.SetLocalProxyPort(port)), std::nullopt);
    EXPECT_EQ(app.localProxyPort(), port);
    EXPECT_TRUE(RunCo(io, IsListening(rt, port)));
  }
  app.SetStatus(VpnStatus::kDisconnected);
  RunCo(io, app.StopOfflineCore(false));
}

}  // namespace
}  // namespace quarl::app
