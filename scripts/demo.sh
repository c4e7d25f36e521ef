#!/usr/bin/env bash
# Runs quorell-tui against the simulator on loopback, for a first look:
#   scripts/demo.sh dxtrade [--empty]   (make demo)
#   scripts/demo.sh ibkr [--empty]      (make demo-ibkr)
#   scripts/demo.sh control PATH [BODY] (POST to the running demo's simulator,
#                                        e.g. scripts/demo.sh control /__sim/drop)
# The simulator plays a lively demo account (positions, today's orders,
# moving quotes, fills now and then); --empty gives an empty paper account.
# Everything lives in a throwaway HOME with its own session keyring
# (QUORELL_KEYRING=session under `keyctl session -`), so the user's real
# configuration, journal and keys are never touched. Quitting the program
# (q), Ctrl+C before the screen is up, or closing the terminal ends the
# simulator too and removes the throwaway HOME.
# QUORELL_TUI and QUORELL_SIM name prebuilt binaries (nothing is built then);
# TMPDIR chooses where the throwaway HOME goes.
set -euo pipefail
# Keep the program inside the throwaway HOME: no standard-place variables.
unset XDG_CONFIG_HOME XDG_DATA_HOME

broker="${1:-dxtrade}"
case "$broker" in
  dxtrade | ibkr) ;;
  control)
    # The newest running demo of this user: its simulator's control API.
    [ $# -ge 2 ] || { echo "usage: $0 control PATH [BODY]" >&2; exit 2; }
    control=""
    for f in $(ls -td "${TMPDIR:-/tmp}"/quorell-demo-*/control 2>/dev/null); do
      [ -O "$f" ] && { control="$(cat "$f")"; break; }
    done
    [ -n "$control" ] || { echo "no demo is running" >&2; exit 1; }
    exec curl -sS --max-time 10 --noproxy '*' -X POST "http://$control$2" -d "${3:-}"
    ;;
  *) echo "usage: $0 dxtrade|ibkr [--empty] | control PATH [BODY]" >&2; exit 2 ;;
esac
sim_mode=(--demo)
if [ "${2:-}" = "--empty" ]; then sim_mode=(); fi

root="$(cd "$(dirname "$0")/.." && pwd)"
tui="${QUORELL_TUI:-}"
sim="${QUORELL_SIM:-}"
if [ -z "$tui" ] || [ -z "$sim" ]; then
  cmake --build "$root/build" -j "${JOBS:-2}" --target quorell-sim quorell-tui
  tui="${tui:-$root/build/tui/quorell-tui}"
  sim="${sim:-$root/build/sim/quorell-sim}"
fi

demo_home="$(mktemp -d "${TMPDIR:-/tmp}/quorell-demo-XXXXXX")"
sim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true  # end of input stops the simulator
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$demo_home"
}
# Ctrl+C (before the program's screen is up; on it the program reads keys
# itself), kill and a closed terminal all end here, through the EXIT trap.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The simulator runs as long as this script holds the write end of its input.
# The DXtrade port also carries the control API, so it is open for IBKR too.
mkfifo "$demo_home/sim.in"
"$sim" --dxtrade-port 0 --tws-port 0 "${sim_mode[@]}" --seed "${SEED:-$RANDOM}" \
  <"$demo_home/sim.in" >"$demo_home/sim.out" 2>"$demo_home/sim.err" &
sim_pid=$!
echo "$sim_pid" >"$demo_home/sim.pid"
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
control="$(awk '$1 == "dxtrade" { print $2 }' "$demo_home/sim.out")"
tws="$(awk '$1 == "tws" { print $2 }' "$demo_home/sim.out")"
echo "$control" >"$demo_home/control"

# The program moves these demo credentials into its credential store at start.
mkdir -p "$demo_home/.config/quorell"
if [ "$broker" = dxtrade ]; then
  cat >"$demo_home/.config/quorell/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "http://$control"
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
gateway_address = "$tws"
client_id = 2001
username = "demo"
password = "demo"

[account]
allow_live = false
TOML
fi

# A program that connects at start is asked to; an older one waits for c.
args=(--config "$demo_home/.config/quorell/config.toml")
hint="press c to connect, q to quit"
if "$tui" --help 2>/dev/null | grep -q -- '--connect'; then
  args+=(--connect)
  hint="q quits"
fi
echo "quorell-sim ($broker) on $([ "$broker" = dxtrade ] && echo "$control" || echo "$tws"); $hint."
echo "From another terminal: scripts/demo.sh control /__sim/drop cuts the program's link."
sleep 1
HOME="$demo_home" QUORELL_KEYRING=session keyctl session - "$tui" "${args[@]}" || true
