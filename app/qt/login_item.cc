#include "app/qt/login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace quarl::app {
namespace {

// One argument of an Exec key: quoted when it holds anything but the plain
// path characters, with the quoting and the string escapes the format asks.
QString ExecArgument(const QString& arg) {
  QString out = arg;
  out.replace("%", "%%");
  static const QRegularExpression plain("^[A-Za-z0-9/._+-]+$");
  if (plain.match(out).hasMatch()) return out;
  QString quoted;
  for (QChar c : out) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // The value is a string of its own: its backslashes are doubled once more.
  quoted.replace("\\", "\\\\");
  return "\"" + quoted + "\"";
}

}  // namespace

QString AutostartEntryPath() {
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return QDir(config).filePath("autostart/kelo.desktop");
}

QString AutostartEntry(const QString& program, bool hidden) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Kelo\n"
             "Comment=VPN client\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "Hidden=%2\n")
      .arg(ExecArgument(program), hidden ? "true" : "false");
}

bool AutostartEntryEnabled(const QString& entry) {
  bool in_group = false, enabled = true;
  for (QString line : entry.split('\n')) {
    line = line.trimmed();
    if (line.startsWith('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    int eq = line.indexOf('=');
    if (eq < 0) continue;
    QString key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

LoginItem::LoginItem(QObject* parent) : QObject(parent) {}

bool LoginItem::enabled() const {
  QFile f(AutostartEntryPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  return AutostartEntryEnabled(QString::fromUtf8(f.readAll()));
}

void LoginItem::refresh() { emit changed(); }

QString LoginItem::setEnabled(bool on) {
  QString path = AutostartEntryPath();
  QString error;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    error = QStringLiteral("Cannot create the folder %1").arg(QFileInfo(path).absolutePath());
  } else {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(AutostartEntry(QCoreApplication::applicationFilePath(), !on).toUtf8()) < 0 || !f.commit()) {
      error = QStringLiteral("Cannot write %1: %2").arg(path, f.errorString());
    }
  }
  // The switch shows what the file now says, not what was asked.
  emit changed();
  return error;
}

}  // namespace quarl::app
