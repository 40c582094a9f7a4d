#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxycore/component/updater/testing.h"
#include "proxycore/component/updater/updater.h"

namespace quarl::updater {
namespace {

using namespace testing;

class UIUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archives_ = new fs::path(ScratchDir("ui-archives"));
    std::string cmd =
        std::string("/usr/bin/python3 ") + QUARL_MAKE_ARCHIVES + " " + archives_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*archives_);
    delete archives_;
  }
  void SetUp() override {
    home_ = ScratchDir("ui-home");
    constant::SetHomeDir(home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }
  static std::string Archive(const char* name) { return Read(*archives_ / name); }

  static fs::path* archives_;
  fs::path home_;
  Routes srv_;
};
fs::path* UIUpdaterTest::archives_ = nullptr;

TEST_F(UIUpdaterTest, HostileArchivesAreRefused) {
  for (const char* name : {"dotdot.zip", "abs.zip", "symlink.zip", "dotdot.tar.gz", "abs.tar.gz",
                           "symlink.tar.gz", "hardlink.tar.gz"}) {
    SCOPED_TRACE(name);
    const fs::path out = home_ / "x" / "out";
    fs::remove_all(home_ / "x");
    auto r = Extract(Archive(name), out.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("invalid file path: ")) << r.error().Message();
    // Nothing landed outside the folder, and no link was made inside it.
    EXPECT_FALSE(fs::exists(home_ / "x" / "evil-zip.txt"));
    EXPECT_FALSE(fs::exists(home_ / "x" / "evil-tgz.txt"));
    EXPECT_FALSE(fs::exists(*archives_ / "abs-zip.txt"));
    EXPECT_FALSE(fs::exists(*archives_ / "abs-tgz.txt"));
    EXPECT_FALSE(fs::is_symlink(out / "link"));
  }
  for (const char* data : {"", "PK\x03", "\x1f\x8b\x08", "<html>error page</html>"}) {
    auto r = Extract(data, (home_ / "y").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown or unsupported file type");
  }
}

TEST_F(UIUpdaterTest, DownloadReplacesContentAndUnwrapsSingleRoot) {
  auto ui = NewUiUpdater("dash", srv_.URL("/ui"), "");
  ASSERT_EQ(ui->ExternalUIPath(), (home_ / "dash").string());
  struct Case {
    const char* archive;
    const char* index;  // content of index.html afterwards
    const char* other;  // another file that must exist
  } cases[] = {
      {"good.tar.gz", "<html>tgz", "assets/a.js"},
      {"good.zip", "<html>zip", "js/app.js"},
      {"flat.zip", "<html>flat", "css/a.css"},
  };
  fs::create_directories(home_ / "dash");
  Write(home_ / "dash" / "stale.txt", "old");
  for (auto& c : cases) {
    SCOPED_TRACE(c.archive);
    srv_.Set("/ui", {200, Archive(c.archive)});
    auto r = ui->DownloadUI();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Read(home_ / "dash" / "index.html"), c.index);
    EXPECT_TRUE(fs::exists(home_ / "dash" / c.other));
    EXPECT_FALSE(fs::exists(home_ / "dash" / "stale.txt"));
    EXPECT_FALSE(fs::exists(home_ / "downloadUI.tmp"));
  }

  // Failures leave the dashboard as it was.
  struct Bad {
    Answer answer;
    const char* error;
  } bad[] = {
      {{404, Archive("good.zip")}, "can't download file: 404 Not Found"},
      {{200, "<html>oops</html>"},
       "can't extract compressed file: unknown or unsupported file type"},
      {{200, Archive("dotdot.zip")}, "can't extract compressed file: invalid file path: "},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.error);
    srv_.Set("/ui", b.answer);
    auto r = ui->DownloadUI();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(b.error)) << r.error().Message();
    EXPECT_EQ(Read(home_ / "dash" / "index.html"), "<html>flat");
    EXPECT_FALSE(fs::exists(home_ / "downloadUI.tmp"));
  }
}

TEST_F(UIUpdaterTest, AutoDownloadOnlyIntoEmptyConfiguredFolder) {
  srv_.Set("/ui", {200, Archive("good.zip")});

  auto none = NewUiUpdater("", srv_.URL("/ui"), "");
  EXPECT_EQ(none->ExternalUIPath(), home_.string() + "/ui");
  EXPECT_FALSE(none->AutoDownload());
  none->AutoDownloadUI();
  EXPECT_EQ(srv_.Hits("/ui"), 0);

  auto named = NewUiUpdater("", srv_.URL("/ui"), "board");
  EXPECT_EQ(named->ExternalUIPath(), home_.string() + "/ui/board");
  named->AutoDownloadUI();  // folder missing: created and filled
  EXPECT_EQ(srv_.Hits("/ui"), 1);
  EXPECT_EQ(Read(home_ / "ui" / "board" / "index.html"), "<html>zip");
  named->AutoDownloadUI();  // already there
  EXPECT_EQ(srv_.Hits("/ui"), 1);
}

TEST_F(UIUpdaterTest, DashboardOnAnotherFileSystemIsCopied) {
  struct stat home_st {
  }, shm_st{};
  if (::stat(home_.c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "no second file system";
  const fs::path dash = fs::path("/dev/shm") / ("quarl-upd-dash-" + std::to_string(::getpid()));
  fs::remove_all(dash);
  srv_.Set("/ui", {200, Archive("good.tar.gz")});
  auto ui = NewUiUpdater(dash.string(), srv_.URL("/ui"), "");
  auto r = ui->DownloadUI();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(dash / "index.html"), "<html>tgz");
  EXPECT_EQ(Read(dash / "assets" / "a.js"), "a()");
  EXPECT_FALSE(fs::exists(home_ / "downloadUI.tmp"));
  fs::remove_all(dash);
}

}  // namespace
}  // namespace quarl::updater
