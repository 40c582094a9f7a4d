// The login item as an XDG autostart entry: what counts as on, that the
// written entry passes desktop-file-validate (also for a program path that
// needs quoting), and that a failed write is reported with the file unchanged.
#include "app/qt/login_item.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/services/testing/helpers.h"
#include "tests/testing/require.h"

namespace quarl::app {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AutostartEntry, EnabledUnlessHiddenOrTurnedOffInItsGroup) {
  struct Case {
    const char* entry;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=kelo\n", true},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      // Keys of another group do not speak for the entry.
      {"[Desktop Entry]\nExec=kelo\n[Desktop Action quit]\nHidden=true\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartEntryEnabled(c.entry), c.enabled) << c.entry;
}

TEST(AutostartEntry, WrittenEntriesValidateAndQuoteTheProgram) {
  testing::TempDir dir;
  bool validator = std::system("command -v desktop-file-validate >/dev/null") == 0;
  struct Case {
    QString program;
    QString exec;
  } cases[] = {
      {"/usr/bin/kelo", "Exec=/usr/bin/kelo\n"},
      {"/opt/My Apps/kelo", "Exec=\"/opt/My Apps/kelo\"\n"},
      {"/opt/100%/$x/kelo", "Exec=\"/opt/100%%/\\\\$x/kelo\"\n"},
  };
  for (const auto& c : cases) {
    for (bool hidden : {false, true}) {
      QString entry = AutostartEntry(c.program, hidden);
      EXPECT_TRUE(entry.contains(c.exec)) << entry.toStdString();
      EXPECT_EQ(AutostartEntryEnabled(entry), !hidden);
      if (!validator) continue;
      fs::path file = dir.path() / "kelo.desktop";
      std::ofstream(file) << entry.toStdString();
      std::string cmd = "desktop-file-validate '" + file.string() + "' > '" + file.string() + ".out' 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << entry.toStdString() << Read(file.string() + ".out");
    }
  }
  if (!validator) QUARL_SKIP_OR_FAIL() << "desktop-file-validate is not installed (desktop-file-utils)";
}

TEST(LoginItem, SwitchesTheEntryAndReportsAFolderItCannotMake) {
  int argc = 1;
  char name[] = "kelo_shell_test";
  char* argv[] = {name, nullptr};
  QCoreApplication qapp(argc, argv);
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  fs::path entry = dir.path() / "config/autostart/kelo.desktop";
  ASSERT_EQ(AutostartEntryPath().toStdString(), entry.string());

  LoginItem item;
  int changes = 0;
  QObject::connect(&item, &LoginItem::changed, [&] { ++changes; });
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(item.setEnabled(true), "");
  EXPECT_TRUE(item.enabled());
  EXPECT_NE(Read(entry).find("Exec=" + QCoreApplication::applicationFilePath().toStdString()), std::string::npos);
  // Off keeps the file, marked hidden, so a system-wide entry stays off too.
  EXPECT_EQ(item.setEnabled(false), "");
  EXPECT_FALSE(item.enabled());
  EXPECT_NE(Read(entry).find("Hidden=true\n"), std::string::npos);
  EXPECT_EQ(changes, 2);

  // A file where the folder should be: the error names it, and the state
  // read back is the entry's real one.
  testing::ScopedEnv blocked("XDG_CONFIG_HOME", (dir.path() / "blocked").string());
  fs::create_directories(dir.path() / "blocked");
  std::ofstream(dir.path() / "blocked/autostart") << "not a folder";
  QString error = item.setEnabled(true);
  EXPECT_TRUE(error.contains("autostart")) << error.toStdString();
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace quarl::app
