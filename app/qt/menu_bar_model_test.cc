// The tray's record: a burst of model changes in one turn of the event loop
// gives one build, and a change the record does not carry announces nothing.
#include "app/qt/menu_bar_model.h"

#include <QCoreApplication>

#include "app/model/live_test_fixture.h"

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

}  // namespace
}  // namespace quarl::app
