#!/usr/bin/env bash
# Runs stoqey_peer.js (an independent TWS API client from npm, used only as
# a test peer) against a fresh quorell-sim. Exit 77 (skipped) when the npm
# registry cannot be reached; any other failure fails the test.
set -euo pipefail
sim="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/quorell-stoqey-XXXXXX)"
sim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "npm/node missing: skipped"; exit 77
fi
cd "$work"
if ! timeout 300 npm install --silent --no-audit --no-fund --no-save @stoqey/ib@1.6.10 >npm.log 2>&1; then
  if ! timeout 60 npm ping >/dev/null 2>&1; then
    echo "npm registry unreachable: skipped"; exit 77
  fi
  cat npm.log; exit 1
fi
cp "$here/stoqey_peer.js" .

mkfifo sim.in
"$sim" --quiet-market --dxtrade-port 0 --tws-port 0 <sim.in >sim.out &
sim_pid=$!
exec 3>sim.in
for _ in $(seq 1 100); do grep -q '^ready$' sim.out && break; sleep 0.1; done
port="$(awk '$1 == "tws" { split($2, a, ":"); print a[2] }' sim.out)"
[ -n "$port" ] || { echo "quorell-sim did not announce its TWS port"; cat sim.out; exit 1; }
node stoqey_peer.js "$port"
