#include "app/qt/tray.h"

#include <QActionGroup>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/qt/menu_bar_model.h"
#include "app/qt/model_adapter.h"

namespace quarl::app {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

Tray::Tray(MenuBarModel& model, ModelAdapter& adapter, std::function<void()> show_window,
           std::function<void()> show_settings)
    : model_(model),
      adapter_(adapter),
      show_window_(std::move(show_window)),
      show_settings_(std::move(show_settings)),
      menu_(std::make_unique<QMenu>()) {
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_window_();
  });
  connect(&model_, &MenuBarModel::snapChanged, this, &Tray::Rebuild);
  Rebuild();
  icon_->show();
}

Tray::~Tray() = default;

void Tray::Rebuild() {
  const MenuBarSnapshot& s = model_.snap();
  bool en = s.language == "en";
  auto text = [en](const char* e, const char* z) { return QString::fromUtf8(en ? e : z); };

  icon_->setIcon(QIcon(s.isConnected ? ":/qt/qml/Kelo/icons/MenuBarOn.svg" : ":/qt/qml/Kelo/icons/MenuBarOff.svg"));
  icon_->setToolTip("Kelo " + (s.isConnected ? text("Connected", "已连接") : text("Disconnected", "未连接")));

  menu_->clear();
  QString word = s.isConnected       ? text("Connected", "已连接")
                 : s.waitingApproval ? text("Waiting for approval", "等待允许网络扩展")
                 : s.isBusy          ? text("Connecting…", "连接中…")
                                     : text("Disconnected", "未连接");
  QAction* status = menu_->addAction(QString::fromUtf8("Kelo · ") + word);
  status->setObjectName("trayStatus");
  status->setEnabled(false);

  if (s.dataConsent && s.signedIn) {
    QAction* toggle = menu_->addAction(s.isConnected ? text("Disconnect", "断开") : text("Connect", "连接"));
    toggle->setObjectName("trayConnect");
    toggle->setEnabled(!s.isBusy);
    // Decided by the model's status when it runs, not by the title shown.
    connect(toggle, &QAction::triggered, this, [this] { adapter_.setConnected(adapter_.status() != "connected"); });
    menu_->addSeparator();

    QMenu* modes = menu_->addMenu(text("Outbound mode", "出站模式"));
    auto* group = new QActionGroup(modes);
    for (auto [mode, e, z] : {std::tuple{"rule", "Rule", "规则"}, {"global", "Global", "全局"}, {"direct", "Direct", "直连"}}) {
      QAction* a = modes->addAction(text(e, z));
      a->setCheckable(true);
      a->setChecked(s.mode == mode);
      group->addAction(a);
      connect(a, &QAction::triggered, this, [this, mode = QString(mode)] { adapter_.setMode(mode); });
    }
    if (s.groupName && !s.nodes.empty()) {
      QMenu* servers = menu_->addMenu(Q(*s.groupName));
      for (const auto& n : s.nodes) {
        QAction* a = servers->addAction(Q(n.label));
        a->setCheckable(true);
        a->setChecked(s.now && n.name == *s.now);
        connect(a, &QAction::triggered, this,
                [this, name = Q(n.name), g = Q(*s.groupName)] { adapter_.selectNode(name, g); });
      }
    }
    QAction* test = menu_->addAction(text("Test all", "全部测速"));
    test->setEnabled(s.coreReady && !s.testingAll);
    connect(test, &QAction::triggered, this, [this] { adapter_.testAllDelays(); });
  }
  menu_->addSeparator();
  QAction* update = menu_->addAction(s.updateVersion ? (en ? "Version " + Q(*s.updateVersion) + " is available…"
                                                           : QString::fromUtf8("发现新版本 ") + Q(*s.updateVersion) + "…")
                                                     : text("Check for Updates…", "检查更新…"));
  update->setObjectName("trayCheckForUpdates");
  connect(update, &QAction::triggered, this, [this] { adapter_.checkForUpdates(); });
  QAction* settings = menu_->addAction(text("Settings…", "设置…"));
  settings->setShortcut(QKeySequence("Ctrl+,"));
  settings->setObjectName("traySettings");
  connect(settings, &QAction::triggered, this, [this] { show_settings_(); });
  QAction* open = menu_->addAction(text("Open Window", "打开主窗口"));
  open->setObjectName("trayOpen");
  connect(open, &QAction::triggered, this, [this] { show_window_(); });
  QAction* quit = menu_->addAction(text("Quit", "退出"));
  quit->setObjectName("trayQuit");
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  connect(quit, &QAction::triggered, qApp, &QApplication::quit);
}

}  // namespace quarl::app
