// The keychain on a private Secret Service (a session bus of its own and an
// unlocked gnome-keyring), and without one.
#include "app/services/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/services/applog.h"
#include "app/services/device.h"
#include "app/services/testing/helpers.h"
#include "app/services/values.h"
#include "tests/testing/require.h"

namespace quarl::app {
namespace {

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs one test of this program again inside a private session bus whose
// Secret Service is an unlocked gnome-keyring. 77: the service did not start.
int RunInsidePrivateKeyring(const std::string& test, const testing::TempDir& dir) {
  std::string d = dir.path().string();
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  std::string cmd = "env KELO_PRIVATE_KEYRING=1 HOME=" + d + " XDG_RUNTIME_DIR=" + d + "/run XDG_DATA_HOME=" + d +
                    "/data XDG_CACHE_HOME=" + d + "/cache dbus-run-session -- sh -c '"
                    "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
                    "exec \"$0\" --gtest_filter=" + test + "' " + SelfPath() + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

TEST(KeychainTest, RoundTripOnPrivateSecretService) {
  if (!std::getenv("KELO_PRIVATE_KEYRING")) {
    if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon"))
      QUARL_SKIP_OR_FAIL() << "no dbus-run-session or gnome-keyring-daemon (scripts/deps installs them)";
    testing::TempDir dir;
    int rc = RunInsidePrivateKeyring("KeychainTest.RoundTripOnPrivateSecretService", dir);
    if (rc == 77) QUARL_SKIP_OR_FAIL() << "gnome-keyring-daemon did not start a Secret Service";
    EXPECT_EQ(rc, 0) << "the run inside the private keyring failed";
    return;
  }
  // Inside the private session.
  Keychain kc("org.kelo.test");
  ASSERT_TRUE(kc.persistent());
  EXPECT_FALSE(kc.Load("session"));
  Session first{"a@b.example", "tok-1", "https://sub.example/1"};
  Session second{"a@b.example", "tok-2", "https://sub.example/2"};
  kc.Save("session", EncodeSession(first));
  kc.Save("session", EncodeSession(second));  // replaces, one item
  auto loaded = kc.Load("session");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(DecodeSession(*loaded), second);
  // Another keychain object of the same service (a later run) sees the item.
  Keychain later("org.kelo.test");
  EXPECT_EQ(later.Load("session"), loaded);
  Keychain other("org.kelo.other");
  EXPECT_FALSE(other.Load("session"));

  // The device identifier is made once, saved, and read back by a later run;
  // an invalid stored one is replaced.
  DeviceIdentity device(kc, "linux", "1.10.0");
  auto id = device.DeviceId();
  ASSERT_TRUE(id);
  EXPECT_TRUE(DeviceIdentity::IsValidDeviceId(*id));
  EXPECT_EQ(device.DeviceId(), id);
  DeviceIdentity next_run(later, "linux", "1.10.0");
  EXPECT_EQ(next_run.DeviceId(), id);
  kc.Save("deviceId", std::string(64, 'A'));
  DeviceIdentity replaced(kc, "linux", "1.10.0");
  auto fresh = replaced.DeviceId();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, std::string(64, 'A'));
  EXPECT_EQ(kc.Load("deviceId"), fresh);

  kc.Delete("session");
  EXPECT_FALSE(kc.Load("session"));
  EXPECT_FALSE(later.Load("session"));
}

TEST(KeychainTest, WithoutSessionBusNothingIsStored) {
  testing::TempDir dir;
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
  testing::ScopedEnv run("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  testing::ScopedEnv home("HOME", (dir.path() / "home").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  SetRecordsMarker(true);
  Keychain kc("org.kelo.test");
  EXPECT_FALSE(kc.persistent());
  kc.Save("session", EncodeSession({"a@b.example", "tok-secret-42", "https://sub.example/s"}));
  kc.Save("other", "x");
  ASSERT_TRUE(kc.Load("session"));  // kept for this run
  EXPECT_EQ(DecodeSession(*kc.Load("session"))->authData, "tok-secret-42");
  // ... and nowhere on disk; the fallback is logged once.
  size_t mentions = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("tok-secret-42"), std::string::npos) << e.path();
    for (size_t p = ss.str().find("keychain unavailable"); p != std::string::npos;
         p = ss.str().find("keychain unavailable", p + 1))
      ++mentions;
  }
  EXPECT_EQ(mentions, 2u);  // one line in tunnel.log and its copy in vpn.log
  kc.Delete("session");
  EXPECT_FALSE(kc.Load("session"));
}

}  // namespace
}  // namespace quarl::app
