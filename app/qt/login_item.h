// Starting at login: the XDG autostart entry ~/.config/autostart/kelo.desktop.
// Turning it off keeps the file and marks it Hidden=true, which also hides a
// system-wide entry of the same name.
#pragma once

#include <QObject>
#include <QString>

namespace quarl::app {

// Where the entry lives ($XDG_CONFIG_HOME/autostart/kelo.desktop).
QString AutostartEntryPath();
// The entry that starts `program`, with Hidden=true when `hidden`.
QString AutostartEntry(const QString& program, bool hidden);
// True when `entry` starts the application: neither Hidden=true nor
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group.
bool AutostartEntryEnabled(const QString& entry);

// The settings' view of the login item. `enabled` is read from the file each
// time the section asks, so that a change made elsewhere shows.
class LoginItem : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
 public:
  explicit LoginItem(QObject* parent = nullptr);
  bool enabled() const;
  // Reads the entry again and announces it.
  Q_INVOKABLE void refresh();
  // Writes the entry; "" on success, else the reason it could not be written.
  Q_INVOKABLE QString setEnabled(bool on);

 signals:
  void changed();
};

}  // namespace quarl::app
