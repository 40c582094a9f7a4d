#include "app/qt/menu_bar_model.h"

#include <QMetaObject>
#include <QPointer>

namespace quarl::app {

MenuBarSnapshot MakeMenuSnapshot(const AppState& app) {
  MenuBarSnapshot s;
  s.language = app.language();
  s.isConnected = app.status() == VpnStatus::kConnected;
  // While polkit asks for the administrator's password.
  s.waitingApproval = app.needsApproval();
  s.isBusy = app.isBusy();
  s.dataConsent = app.dataConsent();
  s.signedIn = app.session().has_value();
  s.mode = app.mode();
  if (const ProxyGroup* g = app.mainGroup()) {
    s.groupName = g->name;
    s.now = g->now;
    for (const auto& n : g->all) s.nodes.push_back({n, app.displayName(n)});
  }
  s.coreReady = app.coreReady();
  s.testingAll = app.testingAll();
  s.updateVersion = app.availableUpdateVersion();
  return s;
}

MenuBarModel::MenuBarModel(AppState& app, QObject* parent)
    : QObject(parent), app_(app), alive_(std::make_shared<bool>(true)) {
  snap_ = MakeMenuSnapshot(app_);
  std::weak_ptr<bool> alive = alive_;
  app_.Observe([this, alive](std::string_view) {
    if (alive.lock()) ScheduleRefresh();
  });
}

MenuBarModel::~MenuBarModel() { *alive_ = false; }

void MenuBarModel::ScheduleRefresh() {
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void MenuBarModel::Refresh() {
  pending_ = false;
  ++builds_;
  MenuBarSnapshot next = MakeMenuSnapshot(app_);
  if (next == snap_) return;
  snap_ = std::move(next);
  emit snapChanged();
}

}  // namespace quarl::app
