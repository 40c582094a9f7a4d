// The updater against a loopback HTTPS server (testing/fake_account_api.py
// serving a feed and the files it offers): the feed's reading, the check's
// outcomes, and the download that reaches the installer only when its length
// and its Ed25519 signature hold.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "app/services/applog.h"
#include "app/services/testing/account_api.h"
#include "app/services/testing/helpers.h"
#include "app/services/updater.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::RunCo;
using P = UpdateState::Phase;

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh Ed25519 key: its public half in base64 and a signer.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string Public() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return Base64(raw);
  }
  std::string Sign(std::string_view data) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return Base64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

struct Enclosure {
  std::string url;
  std::string length;     // "" leaves the attribute out
  std::string signature;  // "" leaves the attribute out
};

std::string Item(std::string_view version, std::string_view short_version, const Enclosure& e,
                 std::string_view min_system = "") {
  std::string out = "<item><title>Kelo " + std::string(short_version) + "</title>";
  out += "<kelo:version>" + std::string(version) + "</kelo:version>";
  if (!short_version.empty()) out += "<kelo:shortVersionString>" + std::string(short_version) + "</kelo:shortVersionString>";
  if (!min_system.empty()) out += "<kelo:minimumSystemVersion>" + std::string(min_system) + "</kelo:minimumSystemVersion>";
  out += "<kelo:releaseNotesLink>https://notes.example/" + std::string(version) + ".html</kelo:releaseNotesLink>";
  out += "<enclosure url=\"" + e.url + "\" type=\"application/vnd.debian.binary-package\"";
  if (!e.length.empty()) out += " length=\"" + e.length + "\"";
  if (!e.signature.empty()) out += " kelo:edSignature=\"" + e.signature + "\"";
  return out + "/></item>";
}

std::string Feed(const std::vector<std::string>& items) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:kelo=\"" +
                    std::string(kAppcastNamespace) + "\"><channel><title>Kelo</title>";
  for (const auto& i : items) out += i;
  return out + "</channel></rss>";
}

TEST(AppcastTest, ReadsItemsAndPicksNewestThatFitsTheSystem) {
  std::string feed = Feed({
      Item("2.5.0", "2.5", {"https://h/2.5.deb", "100", "c2ln"}, "12"),
      Item("2.10.0", "2.10", {"https://h/2.10.deb", "200", "c2ln"}, "13"),  // needs a newer system
      Item("2.9.1", "", {"https://h/2.9.1.deb", "300", ""}),
      "<item><kelo:version>9.0</kelo:version><title>no enclosure</title></item>",
      "<item><kelo:version>9.1</kelo:version><enclosure length=\"5\"/></item>",  // no url
  });
  auto items = ParseAppcast(feed);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  const AppcastItem& a = (*items)[0];
  EXPECT_EQ(a.title, "Kelo 2.5");
  EXPECT_EQ(a.version, "2.5.0");
  EXPECT_EQ(a.DisplayVersion(), "2.5");
  EXPECT_EQ(a.minimum_system_version, "12");
  EXPECT_EQ(a.release_notes_link, "https://notes.example/2.5.0.html");
  EXPECT_EQ(a.url, "https://h/2.5.deb");
  EXPECT_EQ(a.length, 100u);
  EXPECT_EQ(a.signature, "c2ln");
  EXPECT_EQ((*items)[2].DisplayVersion(), "2.9.1");
  EXPECT_TRUE((*items)[2].signature.empty());

  EXPECT_EQ(BestUpdate(*items, "2.0", "12")->version, "2.9.1");
  EXPECT_EQ(BestUpdate(*items, "2.0", "13")->version, "2.10.0");
  EXPECT_EQ(BestUpdate(*items, "2.10.0", "13"), std::nullopt);

  // Version and short version as enclosure attributes; a length that is no
  // number is no length.
  auto attrs = ParseAppcast(Feed({"<item><enclosure url=\"https://h/x\" length=\"12x\" kelo:version=\"3.1\" "
                                  "kelo:shortVersionString=\"3.1 beta\"/></item>"}));
  ASSERT_TRUE(attrs && attrs->size() == 1);
  EXPECT_EQ((*attrs)[0].version, "3.1");
  EXPECT_EQ((*attrs)[0].DisplayVersion(), "3.1 beta");
  EXPECT_EQ((*attrs)[0].length, std::nullopt);
}

TEST(AppcastTest, BrokenFeedsAreErrors) {
  for (std::string_view text : {"", "<rss><channel><item>", "not xml at all", "<rss></channel>",
                                "<!DOCTYPE r [<!ENTITY a SYSTEM \"file:///etc/passwd\">]><rss>&a;</rss>"}) {
    auto r = ParseAppcast(text);
    EXPECT_FALSE(r) << text;
  }
}

TEST(AppcastTest, VersionOrder) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"2.10", "2.9", 1}, {"1.0", "1", 0}, {"1.0.1", "1.0", 1}, {"1.2b", "1.2a", 1},
               {"1.2", "1.2a", -1}, {"", "0", 0},     {"10", "9.9.9", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(AppcastTest, Ed25519Check) {
  SigningKey key, other;
  std::string sig = key.Sign("payload");
  EXPECT_TRUE(VerifyEd25519(key.Public(), sig, "payload"));
  EXPECT_FALSE(VerifyEd25519(key.Public(), sig, "payloaD"));
  EXPECT_FALSE(VerifyEd25519(other.Public(), sig, "payload"));
  EXPECT_FALSE(VerifyEd25519("", sig, "payload"));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "", "payload"));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "!!!!", "payload"));
  EXPECT_FALSE(VerifyEd25519(key.Public(), Base64(std::string(63, 'x')), "payload"));
}

// Takes the verified file; remembers what it was handed.
class FakeInstaller final : public UpdateInstaller {
 public:
  asio::awaitable<std::expected<void, std::string>> Install(std::filesystem::path file) override {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    installed.push_back(ss.str());
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> installed;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<testing::FakeAccountApi>(FAKE_ACCOUNT_API, dir_.path(), 5);
    ASSERT_TRUE(api_->running()) << "the HTTPS stand-in did not start";
    base_ = "https://127.0.0.1:" + std::to_string(api_->port(0));
    data_env_.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
    cache_env_.emplace("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    SetRecordsMarker(true);
  }

  void ServeFeed(const std::string& feed, int status = 200) {
    api_->Script("default", std::string(kAppcastPath), Json::array({testing::FakeAccountApi::Answer(status, feed)}));
  }
  void ServeFile(const std::string& path, Json answer) { api_->Script("default", path, Json::array({answer})); }

  std::string TunnelLog() {
    std::ifstream in(ContainerDirectory() / "tunnel.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // One updater of version 2.0 on Debian 12 over the stand-in.
  struct Run {
    Run(UpdaterTest& t, std::string key)
        : rt(io.get_executor()),
          http(rt, (t.dir_.path() / "ca.pem").string()),
          updater(rt, http,
                  UpdaterOptions{.feed_url = t.base_ + std::string(kAppcastPath),
                                 .public_key = std::move(key),
                                 .app_version = "2.0",
                                 .user_agent = "KeloClientForLinux/v2.0",
                                 .download_dir = t.dir_.path() / "cache" / "kelo" / "updates",
                                 .system_version = "12"},
                  &installer) {
      updater.onUpdateAvailable = [this](std::optional<std::string> v) { reported.push_back(v); };
      updater.Observe([this](const UpdateState& s) {
        phases.push_back(s.phase);
        if (s.phase == P::kDownloading) progress.push_back(s.received);
      });
    }
    asio::io_context io;
    Runtime rt;
    HttpClient http;
    FakeInstaller installer;
    AppUpdater updater;
    std::vector<std::optional<std::string>> reported;
    std::vector<P> phases;
    std::vector<uint64_t> progress;
  };

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeAccountApi> api_;
  std::optional<testing::ScopedEnv> data_env_, cache_env_;
  std::string base_;
};

TEST_F(UpdaterTest, FoundUpdateIsDownloadedWithProgressVerifiedAndInstalled) {
  SigningKey key;
  const size_t size = 300000;  // the stand-in's body of that many "a"
  const std::string file(size, 'a');
  ServeFeed(Feed({Item("2.5.0", "2.5", {base_ + "/kelo_2.5.0.deb", std::to_string(size), key.Sign(file)}),
                  Item("1.9", "1.9", {base_ + "/old.deb", "1", key.Sign("x")})}));
  ServeFile("/kelo_2.5.0.deb", {{"status", 200}, {"body_size", size}});
  Run r(*this, key.Public());

  RunCo(r.io, r.updater.CheckForUpdates(true));
  ASSERT_EQ(r.updater.state().phase, P::kFound) << r.updater.state().message;
  EXPECT_EQ(r.reported, (std::vector<std::optional<std::string>>{"2.5"}));
  EXPECT_NE(TunnelLog().find("updater: update 2.5 (2.5.0) available"), std::string::npos) << TunnelLog();
  auto requests = api_->Requests("default");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "KeloClientForLinux/v2.0");

  RunCo(r.io, r.updater.InstallUpdate());
  EXPECT_EQ(r.updater.state().phase, P::kInstalled) << r.updater.state().message;
  ASSERT_EQ(r.installer.installed.size(), 1u);
  EXPECT_EQ(r.installer.installed[0].size(), size);
  EXPECT_TRUE(r.installer.installed[0] == file);
  // Progress rose step by step up to the whole file.
  ASSERT_GE(r.progress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  EXPECT_EQ(r.progress.back(), size);
  EXPECT_NE(std::find(r.phases.begin(), r.phases.end(), P::kInstalling), r.phases.end());
  EXPECT_NE(TunnelLog().find("updater: installing 2.5"), std::string::npos);
}

TEST_F(UpdaterTest, FilesThatDoNotVerifyAreDeletedAndNeverInstalled) {
  SigningKey key, stranger;
  const std::string file = "kelo 2.5.0 package bytes";
  struct Case {
    const char* name;
    std::string length, signature;
    std::string body;
  } cases[] = {
      {"bad signature", std::to_string(file.size()), stranger.Sign(file), file},
      {"signature of other bytes", std::to_string(file.size()), key.Sign(file + "!"), file},
      {"longer than announced", std::to_string(file.size() - 4), key.Sign(file.substr(0, file.size() - 4)), file},
      {"shorter than announced", std::to_string(file.size() + 4), key.Sign(file + "more"), file},
      {"unsigned", std::to_string(file.size()), "", file},
      {"no length", "", key.Sign(file), file},
      {"signature not base64", std::to_string(file.size()), "@@not base64@@", file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Control("/reset", Json::object());
    ServeFeed(Feed({Item("2.5.0", "2.5", {base_ + "/u.deb", c.length, c.signature})}));
    ServeFile("/u.deb", testing::FakeAccountApi::Answer(200, c.body));
    Run r(*this, key.Public());
    RunCo(r.io, r.updater.CheckForUpdates(true));
    ASSERT_EQ(r.updater.state().phase, P::kFound);
    RunCo(r.io, r.updater.InstallUpdate());
    EXPECT_EQ(r.updater.state().phase, P::kAborted);
    EXPECT_EQ(r.updater.state().message, kUpdateSignatureInvalid);
    EXPECT_TRUE(r.installer.installed.empty());
    EXPECT_FALSE(std::filesystem::exists(r.updater.DownloadPath()));
    EXPECT_EQ(std::find(r.phases.begin(), r.phases.end(), P::kInstalling), r.phases.end());
    // The found version stays: an abort does not clear it.
    EXPECT_EQ(r.reported, (std::vector<std::optional<std::string>>{"2.5"}));
  }
  EXPECT_NE(TunnelLog().find("updater: aborted: update signature invalid"), std::string::npos);
}

TEST_F(UpdaterTest, CheckOutcomes) {
  SigningKey key;
  struct Case {
    const char* name;
    int status;
    std::string feed;
    P want;
  } cases[] = {
      {"feed does not parse", 200, "<rss><channel><item><title>half", P::kCheckFailed},
      {"feed is not xml", 200, "{\"json\": true}", P::kCheckFailed},
      {"feed missing", 404, "", P::kCheckFailed},
      {"nothing newer", 200, Feed({Item("2.0", "2.0", {base_ + "/a.deb", "1", key.Sign("a")})}), P::kNotFound},
      {"empty channel", 200, Feed({}), P::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Control("/reset", Json::object());
    ServeFeed(c.feed, c.status);
    Run r(*this, key.Public());
    // A found update first, then the case's check clears it.
    r.updater.onUpdateAvailable(std::string("1.9"));
    RunCo(r.io, r.updater.CheckForUpdates(false));
    EXPECT_EQ(r.updater.state().phase, c.want) << r.updater.state().message;
    ASSERT_EQ(r.reported.size(), 2u);
    EXPECT_EQ(r.reported[1], std::nullopt);
    // Nothing to install after a failed check.
    RunCo(r.io, r.updater.InstallUpdate());
    EXPECT_TRUE(r.installer.installed.empty());
  }
}

TEST_F(UpdaterTest, HttpDownloadIsRefusedBeforeAnyFetch) {
  SigningKey key;
  ServeFeed(Feed({Item("2.5.0", "2.5", {"http://127.0.0.1:1/u.deb", "3", key.Sign("abc")})}));
  Run r(*this, key.Public());
  RunCo(r.io, r.updater.CheckForUpdates(true));
  RunCo(r.io, r.updater.InstallUpdate());
  EXPECT_EQ(r.updater.state().phase, P::kAborted);
  EXPECT_TRUE(r.installer.installed.empty());
}

TEST(PackageInstallerTest, CommandPassesThePathAsOneArgument) {
  auto argv = PackageInstaller::Command("/tmp/a dir/x; rm -rf ~.deb");
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes",
                                            "--no-remove", "/tmp/a dir/x; rm -rf ~.deb"}));
}

TEST(PackageInstallerTest, InstalledFromPackageReadsThePackageListing) {
  testing::TempDir dir;
  auto exe = dir.path() / "kelo";
  std::ofstream(exe) << "x";
  std::string listing = "/.\n/usr\n" + exe.string() + "\n";
  EXPECT_TRUE(PackageListsFile(exe, listing));
  EXPECT_FALSE(PackageListsFile(dir.path() / "other", listing));
  EXPECT_FALSE(PackageListsFile(exe, ""));
  // This test binary belongs to no package.
  EXPECT_FALSE(InstalledFromPackage(exe));
}

}  // namespace
}  // namespace quarl::app
