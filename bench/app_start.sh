#!/bin/sh
# Start-up of the application without a display against pandro alone: five
# starts each of `kelo-headless run` (signed in, cached profile, the fake
# account API) and of pandro on the same config.yaml; median milliseconds to
# the first controller answer and the idle RSS 10 s after start.
#   bench/app_start.sh [BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
exec dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec /usr/bin/python3 "$0" "$1" "$2" "$3"' \
  "$here/app_start.py" "$build/app/cmd/kelo-headless/kelo-headless" "$build/proxycore/cmd/pandro/pandro" \
  "$here/../app/services/testing/fake_account_api.py"
