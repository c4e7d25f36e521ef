#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Runs `apt-get update` only when something is actually missing, so a
# machine that already has everything pays nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libexpected-dev libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libcurl4-openssl-dev libboost-dev libssl-dev libsqlite3-dev sqlite3
  libkeyutils-dev keyutils libhowardhinnant-date-dev libdate-tz3 tzdata
  googletest libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  tmux openssl uuid-dev python3 curl jq clang-tidy-14 cppcheck
  dpkg-dev man-db gzip
  # The secret service credential store, and a private secret service
  # (its own D-Bus session and keyring daemon) for its tests.
  libsecret-1-dev dbus-daemon dbus-bin gnome-keyring
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
