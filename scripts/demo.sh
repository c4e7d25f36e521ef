#!/usr/bin/env bash
# Runs quorell-tui against the simulator on loopback, for a first look:
#   scripts/demo.sh dxtrade   (make demo)
#   scripts/demo.sh ibkr      (make demo-ibkr)
# Everything lives in a throwaway HOME with its own session keyring
# (QUORELL_KEYRING=session under `keyctl session -`), so the user's real
# configuration, journal and keys are never touched. Quitting the program
# ends the simulator too.
set -euo pipefail
# Keep the program inside the throwaway HOME: no standard-place variables.
unset XDG_CONFIG_HOME XDG_DATA_HOME

broker="${1:-dxtrade}"
case "$broker" in
  dxtrade | ibkr) ;;
  *) echo "usage: $0 dxtrade|ibkr" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
cmake --build "$build" -j "${JOBS:-2}" --target quorell-sim quorell-tui

demo_home="$(mktemp -d /tmp/quorell-demo-XXXXXX)"
sim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true  # end of input stops the simulator
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$demo_home"
}
trap cleanup EXIT INT TERM

# The simulator runs as long as this script holds the write end of its input.
mkfifo "$demo_home/sim.in"
if [ "$broker" = dxtrade ]; then
  port_args=(--dxtrade-port 0)
else
  port_args=(--tws-port 0)
fi
"$build/sim/quorell-sim" "${port_args[@]}" --seed "${SEED:-$RANDOM}" \
  <"$demo_home/sim.in" >"$demo_home/sim.out" 2>"$demo_home/sim.err" &
sim_pid=$!
exec 3>"$demo_home/sim.in"

for _ in $(seq 1 100); do
  grep -q '^ready$' "$demo_home/sim.out" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "quorell-sim did not start:" >&2
    cat "$demo_home/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^ready$' "$demo_home/sim.out" || { echo "quorell-sim did not get ready" >&2; exit 1; }
address="$(awk -v b="$broker" '($1 == "dxtrade" && b == "dxtrade") || ($1 == "tws" && b == "ibkr") { print $2 }' "$demo_home/sim.out")"

# The program moves these demo credentials into its credential store at start.
mkdir -p "$demo_home/.config/quorell"
if [ "$broker" = dxtrade ]; then
  cat >"$demo_home/.config/quorell/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "http://$address"
username = "demo"
password = "demo"

[account]
allow_live = false
TOML
else
  cat >"$demo_home/.config/quorell/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1"
gateway_address = "$address"
client_id = 2001
username = "demo"
password = "demo"

[account]
allow_live = false
TOML
fi

echo "quorell-sim ($broker) on $address; press c to connect, q to quit."
sleep 1
HOME="$demo_home" QUORELL_KEYRING=session keyctl session - \
  "$build/tui/quorell-tui" --config "$demo_home/.config/quorell/config.toml" || true
