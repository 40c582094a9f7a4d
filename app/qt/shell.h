// The application's windows and their surroundings: the QML engine with the
// main window, the tray icon with its menu, and the one-instance server.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QLocalServer;
class QQmlApplicationEngine;
class QQmlEngine;

namespace quarl::app {

class AppState;
class MenuBarModel;
class ModelAdapter;
class Tray;

// Makes the model reachable from every QML file of `engine` as `Model` and
// the login item as `LoginItem`, with the Fusion style, which follows the
// system palette.
void PrepareEngine(QQmlEngine& engine, ModelAdapter& model);

// The local socket of the running instance, in $XDG_RUNTIME_DIR.
QString InstanceSocketName();
// Asks a running instance to show its main window; true when one answered.
bool ActivateRunningInstance();

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell(ModelAdapter& model, AppState& app);
  ~Shell() override;
  // Loads the main window; false when it could not be made.
  bool Start();
  // Shows the main window again (a second start, the tray).
  void ShowMainWindow();
  // Opens the settings window, or brings it to the front.
  void ShowSettingsWindow();

 private:
  ModelAdapter& model_;
  AppState& app_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<MenuBarModel> menu_model_;
  std::unique_ptr<Tray> tray_;
  QPointer<QLocalServer> instance_;
};

}  // namespace quarl::app
