// The record the tray icon and its menu show: thirteen facts of the model,
// rebuilt at most once per turn of the event loop however many fields
// changed, and announced only when it differs from the one shown.
#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "app/model/app_state.h"

namespace quarl::app {

struct MenuBarNode {
  std::string name, label;
  bool operator==(const MenuBarNode&) const = default;
};

struct MenuBarSnapshot {
  std::string language;
  bool isConnected = false, waitingApproval = false, isBusy = false, dataConsent = false, signedIn = false;
  std::string mode = "rule";
  std::optional<std::string> groupName, now;
  std::vector<MenuBarNode> nodes;
  bool coreReady = false, testingAll = false;
  std::optional<std::string> updateVersion;
  bool operator==(const MenuBarSnapshot&) const = default;
};

MenuBarSnapshot MakeMenuSnapshot(const AppState& app);

class MenuBarModel : public QObject {
  Q_OBJECT
 public:
  explicit MenuBarModel(AppState& app, QObject* parent = nullptr);
  ~MenuBarModel() override;
  const MenuBarSnapshot& snap() const { return snap_; }
  AppState& state() { return app_; }
  // How many records were built (the coalescing's measure).
  int builds() const { return builds_; }

 signals:
  void snapChanged();

 private:
  void ScheduleRefresh();
  void Refresh();

  AppState& app_;
  MenuBarSnapshot snap_;
  bool pending_ = false;
  int builds_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace quarl::app
