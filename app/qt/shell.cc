#include "app/qt/shell.h"

#include <syslog.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QUrl>

#include <QApplication>
#include <QSystemTrayIcon>

#include "app/qt/login_item.h"
#include "app/qt/menu_bar_model.h"
#include "app/qt/model_adapter.h"
#include "app/qt/tray.h"

namespace quarl::app {

void PrepareEngine(QQmlEngine& engine, ModelAdapter& model) {
  if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle("Fusion");
  engine.addImportPath("qrc:/qt/qml");
  engine.rootContext()->setContextProperty("Model", &model);
  engine.rootContext()->setContextProperty("LoginItem", new LoginItem(&engine));
}

QString InstanceSocketName() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath("kelo.instance");
}

bool ActivateRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(InstanceSocketName());
  if (!socket.waitForConnected(500)) return false;
  socket.write("activate\n");
  socket.waitForBytesWritten(500);
  socket.disconnectFromServer();
  return true;
}

Shell::Shell(ModelAdapter& model, AppState& app) : model_(model), app_(app) {}
Shell::~Shell() = default;

bool Shell::Start() {
  // A socket left by a process that died keeps the name taken.
  QLocalServer::removeServer(InstanceSocketName());
  instance_ = new QLocalServer(this);
  instance_->setSocketOptions(QLocalServer::UserAccessOption);
  if (instance_->listen(InstanceSocketName())) {
    connect(instance_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* peer = instance_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        ShowMainWindow();
      }
    });
  } else {
    syslog(LOG_WARNING, "single instance: %s", instance_->errorString().toUtf8().constData());
  }

  // With a tray the application outlives its windows and the tray brings
  // the window back; without one, closing the window quits.
  menu_model_ = std::make_unique<MenuBarModel>(app_);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<Tray>(*menu_model_, model_, [this] { ShowMainWindow(); },
                                   [this] { ShowSettingsWindow(); });
    QApplication::setQuitOnLastWindowClosed(false);
  } else {
    syslog(LOG_NOTICE, "no system tray: closing the main window quits");
    QApplication::setQuitOnLastWindowClosed(true);
  }

  engine_ = std::make_unique<QQmlApplicationEngine>();
  PrepareEngine(*engine_, model_);
  engine_->load(QUrl("qrc:/qt/qml/Kelo/Main.qml"));
  if (engine_->rootObjects().isEmpty()) {
    syslog(LOG_ERR, "the main window could not be loaded");
    return false;
  }
  return true;
}

void Shell::ShowMainWindow() {
  if (!engine_ || engine_->rootObjects().isEmpty()) return;
  if (auto* window = qobject_cast<QQuickWindow*>(engine_->rootObjects().first())) {
    window->show();
    window->raise();
    window->requestActivate();
  }
}

void Shell::ShowSettingsWindow() {
  if (!engine_ || engine_->rootObjects().isEmpty()) return;
  QMetaObject::invokeMethod(engine_->rootObjects().first(), "openSettings");
}

}  // namespace quarl::app
