#!/bin/sh
# Start-up of the desktop application on a virtual display: five starts of
# kelo, signed in with a cached profile (the demo service's account, signed in
# once through kelo-headless), the offline core inside the process; median
# milliseconds from the start to the dashboard's first frame and median RSS
# after 10 s idle on the dashboard. Goal: <= 500 ms and <= 120 MiB.
#   bench/app_gui.sh [BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec /usr/bin/python3 "$0" "$1" "$2"' \
  "$here/app_gui.py" "$build/app/qt/kelo" "$build/app/cmd/kelo-headless/kelo-headless"
