// The tray's record: a burst of model changes in one turn of the event loop
// gives one build, and a change the record does not carry announces nothing.
#include "app/qt/menu_bar_model.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>

#include "app/model/live_test_fixture.h"
#include "app/qt/model_adapter.h"
#include "app/qt/qt_executor.h"
#include "app/qt/tray.h"

namespace quarl::app {
namespace {

class MenuBarModelTest : public live_testing::LiveModelTest {};

TEST_F(MenuBarModelTest, BurstsRebuildOnceAndEqualRecordsStayQuiet) {
  int argc = 1;
  char name[] = "menu_bar_model_test";
  char* argv[] = {name, nullptr};
  QCoreApplication qapp(argc, argv);
  auto app = Make();
  MenuBarModel menu(*app);
  int announced = 0;
  QObject::connect(&menu, &MenuBarModel::snapChanged, [&] { ++announced; });
  int builds = menu.builds();

  for (int i = 0; i < 5; ++i) {
    app->SetStatus(VpnStatus::kConnecting);
    app->SetStatus(VpnStatus::kConnected);
  }
  app->SetLanguage("zh");
  QCoreApplication::processEvents();
  EXPECT_EQ(menu.builds(), builds + 1);
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(menu.snap().isConnected);
  EXPECT_FALSE(menu.snap().isBusy);
  EXPECT_EQ(menu.snap().language, "zh");

  // Connecting and back within one turn: a build, but the record is unchanged.
  app->SetStatus(VpnStatus::kDisconnecting);
  app->SetStatus(VpnStatus::kConnected);
  QCoreApplication::processEvents();
  EXPECT_EQ(menu.builds(), builds + 2);
  EXPECT_EQ(announced, 1);

  // A change after the refresh ran queues a new one.
  app->SetStatus(VpnStatus::kDisconnecting);
  QCoreApplication::processEvents();
  EXPECT_EQ(announced, 2);
  EXPECT_TRUE(menu.snap().isBusy);
  EXPECT_FALSE(menu.snap().isConnected);
  EXPECT_FALSE(menu.snap().groupName.has_value());
  EXPECT_TRUE(menu.snap().nodes.empty());
}

// The menu as a person reads it: one entry per item, "-" for a separator,
// "(off) " before a disabled item, "* " before a checked one, a submenu as
// its title and its items in brackets.
std::vector<std::string> Entries(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions()) {
    if (!a->isVisible()) continue;
    if (a->isSeparator()) {
      out.push_back("-");
      continue;
    }
    std::string e = (a->isEnabled() ? "" : "(off) ") + std::string(a->isChecked() ? "* " : "") +
                    a->text().toStdString();
    if (a->menu()) {
      std::string items;
      for (const auto& sub : Entries(*a->menu())) items += (items.empty() ? "" : ", ") + sub;
      e += " [" + items + "]";
    }
    out.push_back(e);
  }
  return out;
}

TEST_F(MenuBarModelTest, TrayMenuShowsWhatTheAccountAndTunnelAllow) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "menu_bar_model_test";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  QObject anchor;
  QtExecutor main(&anchor);
  ctl_.Answer("GET /proxies", 200, R"({"proxies":{
    "Proxy":{"type":"Selector","now":"b","all":["a","b"]}}})");
  // The update check needs no account: it is always usable.
  const std::vector<std::string> tail = {"-", "Check for Updates…", "Settings…", "Open Window", "Quit"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string modes = "Outbound mode [* Rule, Global, Direct]";

  struct Case {
    const char* what;
    bool consent, signed_in;
    std::optional<VpnStatus> status;
    std::optional<std::string> message;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"signed out", true, false, std::nullopt, std::nullopt, with_tail({"(off) Kelo · Disconnected"})},
      {"no consent", false, true, std::nullopt, std::nullopt, with_tail({"(off) Kelo · Disconnected"})},
      {"ready", true, true, std::nullopt, std::nullopt,
       with_tail({"(off) Kelo · Disconnected", "Connect", "-", modes, "Proxy [a, * b]", "Test all"})},
      {"connecting", true, true, VpnStatus::kConnecting, std::nullopt,
       with_tail({"(off) Kelo · Connecting…", "(off) Connect", "-", modes, "Proxy [a, * b]", "Test all"})},
      {"connected", true, true, VpnStatus::kConnected, std::nullopt,
       with_tail({"(off) Kelo · Connected", "Disconnect", "-", modes, "Proxy [a, * b]", "Test all"})},
      {"waiting for approval", true, true, VpnStatus::kConnecting, "needs-approval",
       with_tail({"(off) Kelo · Waiting for approval", "(off) Connect", "-", modes, "Proxy [a, * b]", "Test all"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.Set("dataConsent", c.consent ? "1" : "0");
    std::unique_ptr<AppState> app;
    if (c.signed_in) {
      app = MakeReady();
      Await(app->RefreshGroups());
    } else {
      keychain_.Delete("session");
      app = Make();
    }
    app->InstallTunnelObservers();
    app->SetLanguage("en");
    if (c.status) {
      tunnel_.Publish(*c.status);
      ASSERT_TRUE(RunUntil([&] { return app->status() == *c.status; }));
      // The groups again, from the tunnel's core once its set-up has run.
      for (int i = 0; c.signed_in && i < 100; ++i) {
        RunUntil([] { return false; }, std::chrono::milliseconds(20));
        Await(app->RefreshGroups());
        if (app->mainGroup()) break;
      }
    }
    if (c.message) {
      tunnel_.message_observer(c.message);
      ASSERT_TRUE(RunUntil([&] { return app->needsApproval(); }));
    }
    ModelAdapter adapter(AdapterServices{app.get(), &route_, &controller_, &settings_, "1.0.1"}, main);
    MenuBarModel model(*app);
    Tray tray(model, adapter, [] {}, [] {});
    EXPECT_EQ(Entries(*tray.menu()), c.want);
  }

  // Chinese unless the language is exactly "en"; a change rebuilds the menu.
  settings_.Set("dataConsent", "1");
  auto app = MakeReady();
  ModelAdapter adapter(AdapterServices{app.get(), &route_, &controller_, &settings_, "1.0.1"}, main);
  MenuBarModel model(*app);
  Tray tray(model, adapter, [] {}, [] {});
  app->SetLanguage("fr");
  QCoreApplication::processEvents();
  EXPECT_EQ(Entries(*tray.menu()),
            (std::vector<std::string>{"(off) Kelo · 未连接", "连接", "-", "出站模式 [* 规则, 全局, 直连]", "Proxy [a, * b]", "全部测速",
                                      "-", "检查更新…", "设置…", "打开主窗口", "退出"}));
}

}  // namespace
}  // namespace quarl::app
