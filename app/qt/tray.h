// The tray icon and its menu: the connection state, connect and
// disconnect, the outbound mode, the main group's servers, a delay test of
// all servers, the windows and quit. Shows only the tray's record.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace quarl::app {

class MenuBarModel;
class ModelAdapter;

class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(MenuBarModel& model, ModelAdapter& adapter, std::function<void()> show_window,
       std::function<void()> show_settings);
  ~Tray() override;
  // The menu as it stands (tests and the D-Bus menu read it).
  QMenu* menu() const { return menu_.get(); }

 private:
  void Rebuild();

  MenuBarModel& model_;
  ModelAdapter& adapter_;
  std::function<void()> show_window_;
  std::function<void()> show_settings_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace quarl::app
