#!/usr/bin/env bash
# Runs a test program against a private secret service: a D-Bus session bus
# of its own (dbus-run-session) and a GNOME Keyring daemon whose keyrings live
# in a throwaway directory, so the user's own secret service is never reached.
# The program learns the private bus from QUORELL_TEST_SECRET_BUS. Without
# those programs it runs as it is, and its cases that need the service skip
# and say why.
#   with_secret_service.sh PROGRAM [ARGS…]
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null ||
   ! command -v dbus-send >/dev/null; then
  echo "dbus-run-session, dbus-send or gnome-keyring-daemon missing: no private secret service"
  unset QUORELL_TEST_SECRET_BUS
  exec "$@"
fi

work=$(mktemp -d /tmp/quorell-secret-service-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
mkdir -p "$work/home/data" "$work/home/config"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  XDG_RUNTIME_DIR="$work/run"

# Inside the private bus: start the daemon (the password on its standard
# input creates and unlocks its login collection, the default one; with an
# empty one it creates none), wait until it owns the service's name, run the
# program, then end the daemon and wait for it.
dbus-run-session -- bash -c '
  printf "quorell-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q "boolean true"; then
      ready=1; break
    fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "${ready:-}" ]; then
    echo "FAIL: the private secret service did not start:"; cat "$XDG_RUNTIME_DIR/daemon.log"
    kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; exit 1
  fi
  export QUORELL_TEST_SECRET_BUS="$DBUS_SESSION_BUS_ADDRESS"
  "$@"; status=$?
  kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null
  exit $status' with-secret-service "$@"
