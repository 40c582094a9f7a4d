// Redaction of log and error texts, and the log files' rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/services/applog.h"
#include "app/services/testing/helpers.h"

namespace quarl::app {
namespace {

TEST(RedactTest, ReplacesPersonalAndNetworkDetails) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"fetch https://sub.example.com/api?token=abc failed: timeout",
            "fetch <url> failed: timeout"},
           {"open `/root/.config/kelo/x.yaml` failed", "open <quoted> failed"},
           {"read /Users/alice/Library/x and /home/bob/.config/y", "read /Users/<user>/Library/x and /home/<user>/.config/y"},
           {"dial api.example.com:443 refused", "dial <host> refused"},
           {"node hk-01.Example.NET down", "node <host> down"},
           {"bad config.yaml and cache.db and geoip.velldb", "bad config.yaml and cache.db and geoip.velldb"},
           {"a.bc.yaml", "<host>.yaml"},
           {"punycode xn--fiqs8s.xn--fiqz9s ok", "punycode <host> ok"},
           {"server 8.8.8.8:53 and 1.1.1.1", "server <ip> and <ip>"},
           {"private 10.0.0.1 100.64.1.1 169.254.1.1 172.16.0.1 192.168.1.1 198.18.0.1 127.0.0.1:9090",
            "private 10.0.0.1 100.64.1.1 169.254.1.1 172.16.0.1 192.168.1.1 198.18.0.1 127.0.0.1:9090"},
           {"not an address 1.2.3.256 or 300.1.1.1", "not an address 1.2.3.256 or 300.1.1.1"},
           {"v6 [2001:db8::1]:443 and 2606:4700::1111", "v6 <ip6> and <ip6>"},
           {"local ::1 fe80::1 feb0::2 stay", "local ::1 fe80::1 feb0::2 stay"},
           {"at 12:34:56 it failed", "at <ip6> it failed"},
           {"no details here", "no details here"},
           {"服务器 节点.例子.中国 坏了", "服务器 <host> 坏了"},
       }) {
    EXPECT_EQ(RedactForLog(c.in), c.want) << c.in;
  }
}

class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
    cache_.emplace("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> data_, cache_;
};

TEST_F(LogFilesTest, MarkerDecidesAndCapsBoundTheFiles) {
  auto tunnel = ContainerDirectory() / "tunnel.log", vpn = CachesDirectory() / "vpn.log";
  AppLog("before the marker");
  EXPECT_FALSE(std::filesystem::exists(tunnel));
  EXPECT_FALSE(std::filesystem::exists(vpn));
  SetRecordsMarker(true);
  EXPECT_TRUE(RecordsMarkerExists());
  AppLog("vpn configuration removed");
  std::string t = Read(tunnel), v = Read(vpn);
  EXPECT_NE(t.find("Z [app] vpn configuration removed\n"), std::string::npos) << t;
  EXPECT_NE(v.find("Z vpn configuration removed\n"), std::string::npos) << v;
  EXPECT_EQ(v.find("[app]"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(tunnel).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // At the cap the file is appended to; one byte past it, it starts afresh.
  std::filesystem::resize_file(tunnel, 204800);
  AppendTunnelLog("at cap");
  EXPECT_GT(std::filesystem::file_size(tunnel), 204800u);
  std::filesystem::resize_file(tunnel, 204801);
  AppendTunnelLog("past cap");
  EXPECT_NE(Read(tunnel).find("past cap"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(tunnel), 100u);

  // Clearing removes logs and dumps, and nothing else.
  for (auto name : {"heap-1.pb.gz", "x.tasks.txt", "vpn.log.old", "profile.yaml"}) {
    std::ofstream(ContainerDirectory() / name) << "x";
    std::ofstream(CachesDirectory() / name) << "x";
  }
  ClearLogFiles();
  EXPECT_FALSE(std::filesystem::exists(tunnel));
  EXPECT_FALSE(std::filesystem::exists(vpn));
  for (auto dir : {ContainerDirectory(), CachesDirectory()}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "heap-1.pb.gz"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tasks.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "vpn.log.old"));
    EXPECT_TRUE(std::filesystem::exists(dir / "profile.yaml"));
  }
  SetRecordsMarker(false);
  SetRecordsMarker(false);
  EXPECT_FALSE(RecordsMarkerExists());
}

TEST_F(LogFilesTest, GeoIPDatabaseCopiedWhenMissingOrDifferent) {
  auto res = dir_.path() / "geoip.velldb";
  std::ofstream(res) << "0123456789";
  auto dest = CoreDirectory() / "geoip.velldb";
  EXPECT_TRUE(InstallGeoIPDatabase(res));
  EXPECT_EQ(std::filesystem::file_size(dest), 10u);
  std::filesystem::resize_file(dest, 4);
  EXPECT_TRUE(InstallGeoIPDatabase(res));
  EXPECT_EQ(std::filesystem::file_size(dest), 10u);
  EXPECT_TRUE(InstallGeoIPDatabase(dir_.path() / "missing"));
  std::filesystem::remove(dest);
  EXPECT_FALSE(InstallGeoIPDatabase(dir_.path() / "missing"));
}

}  // namespace
}  // namespace quarl::app
