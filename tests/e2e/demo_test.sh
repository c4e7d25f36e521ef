#!/usr/bin/env bash
# End to end: scripts/demo.sh as a newcomer runs it (make demo, make
# demo-ibkr), in tmux, with the real quorell-tui and quorell-sim. For each
# broker: soon after start the header says CONNECTED and the positions and
# orders tables are filled; moving to a row puts Bid and Ask on the quote
# line; without any key a resting order fills in the orders table; the live
# account is there and refused. Then each way of ending the demo: q, Ctrl+C
# on the screen, Ctrl+C before the screen is up, and a closed terminal. Each
# must stop the simulator and remove the throwaway HOME, and the HOME the
# script itself was given stays untouched.
set -u
BIN=${1:?usage: demo_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: demo_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"
DEMO="$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo.sh"
# The demo is meant to be up and connected this many seconds after start.
START_LIMIT=${DEMO_START_LIMIT:-15}

# A program with --connect connects at start; an older one waits for c.
if "$BIN" --help 2>/dev/null | grep -q -- '--connect'; then PRESS_C=0; else PRESS_C=1; fi

# run_demo NAME BROKER [SIM_BINARY]: demo.sh in a fresh tmux session "app",
# with prebuilt binaries and its throwaway HOME under $E2E_WORK/NAME. The
# outer HOME is the test's own, so anything written there would show.
run_demo() {
  local name=$1 broker=$2 sim=${3:-$SIM}
  mkdir -p "$E2E_WORK/$name"
  # bash waits out a Ctrl+C its child handles, so the exit status is kept.
  cat > "$E2E_WORK/$name/run.sh" <<SH
env HOME="$E2E_HOME" TMPDIR="$E2E_WORK/$name" QUORELL_TUI="$BIN" QUORELL_SIM="$sim" "$DEMO" $broker
echo \$? > "$E2E_WORK/$name/exit"
sleep 600
SH
  tm kill-session -t app 2>/dev/null
  tm new-session -d -s app -x 160 -y 45 "exec bash $E2E_WORK/$name/run.sh"
}
demo_dir() { ls -d "$E2E_WORK/$1"/quorell-demo-* 2>/dev/null | head -n 1; }
demo_dir_made() { [ -n "$(demo_dir "$1")" ] && [ -s "$(demo_dir "$1")/sim.pid" ]; }
demo_dir_gone() { [ -z "$(demo_dir "$1")" ]; }
script_ended() { [ -s "$E2E_WORK/$1/exit" ]; }
pid_gone() { ! kill -0 "$1" 2>/dev/null; }

# The program runs with its configuration inside the throwaway HOME.
program_gone() { ! pgrep -f -- "$1/.config/quorell/config.toml" >/dev/null; }

# ended_cleanly NAME SIM_PID DIR: the script ended, the program and the
# simulator with it, the throwaway HOME is gone and the outer HOME holds
# nothing new.
ended_cleanly() {
  local name=$1 sim_pid=$2 dir=$3
  wait_until "the demo script to end ($name)" 30 script_ended "$name"
  wait_until "the program to end ($name)" 30 program_gone "$dir"
  wait_until "the simulator to stop ($name)" 30 pid_gone "$sim_pid"
  wait_until "the throwaway HOME to go ($name)" 30 demo_dir_gone "$name"
  [ -z "$(find "$E2E_HOME" -mindepth 1 -not -path "$E2E_HOME/.config" \
    -not -path "$E2E_HOME/.config/quorell" -print -quit)" ] \
    || fail "the demo wrote into the outer HOME: $(find "$E2E_HOME" -mindepth 1 | head -n 5)"
}

# Table rows: the status word of each orders row on the captured screen.
count_status() { grep -cE "(BUY|SELL) +LIMIT .* ($1) " "$E2E_SCREEN"; }
table_title_count() { grep -oE "┌ $1 \([0-9]+\)" "$E2E_SCREEN" | grep -oE '[0-9]+' | head -n 1; }

# watch_demo NAME BROKER HEADER LIVE_ACCOUNT FILLED_WORD: the checks of a
# running demo. HEADER is the broker label and paper account of the header.
watch_demo() {
  local name=$1 broker=$2 header=$3 live=$4 filled=$5
  local started=$SECONDS
  run_demo "$name" "$broker"
  wait_until "the demo's throwaway HOME" 30 demo_dir_made "$name"
  if [ "$PRESS_C" = 1 ]; then
    wait_until "the start screen" "$START_LIMIT" screen_has "press c to connect   DISCONNECTED"
    tm send-keys -t app c
  fi
  connected_and_filled() {
    screen_has " $header " && grep -qF " CONNECTED " "$E2E_SCREEN" \
      && [ "$(table_title_count Positions)" -gt 0 ] 2>/dev/null \
      && [ "$(table_title_count Orders)" -gt 0 ] 2>/dev/null
  }
  wait_until "a connected header and filled tables within ${START_LIMIT}s of start" \
    "$START_LIMIT" connected_and_filled
  local took=$((SECONDS - started))
  echo "$name: connected with $(table_title_count Positions) positions and $(table_title_count Orders) orders after ${took} s"
  [ "$took" -le "$START_LIMIT" ] || fail "the connected screen took ${took}s (limit ${START_LIMIT}s)"
  grep -qE "^│AAPL +[0-9]+\.[0-9] " "$E2E_SCREEN" || fail "no AAPL position row"
  grep -qE "^│TSLA +-[0-9]+\.[0-9] " "$E2E_SCREEN" || fail "no short TSLA position row"
  if [ "$broker" = dxtrade ]; then
    grep -qE "^│MSFT +12\.5 " "$E2E_SCREEN" || fail "no fractional MSFT position row"
  fi

  # Moving to a row makes its symbol active: the quote line shows Bid and Ask.
  tm send-keys -t app j
  wait_until "Bid and Ask on the quote line" 30 \
    screen_matches "^  [A-Z]+  Bid [0-9]+\.[0-9]{2}  Ask [0-9]+\.[0-9]{2}  "

  # Without a key: a resting order fills and the table shows it.
  capture
  local working_before filled_before
  working_before=$(count_status WORKING)
  filled_before=$(count_status "$filled")
  [ "$working_before" -gt 0 ] || fail "no working order to fill"
  local fill_start=$SECONDS
  a_resting_order_filled() {
    capture && [ "$(count_status "$filled")" -gt "$filled_before" ] \
      && [ "$(count_status WORKING)" -lt "$working_before" ]
  }
  wait_until "a resting order to fill on its own" 60 a_resting_order_filled
  echo "$name: a resting order filled $((SECONDS - fill_start)) s after the tables were up"
  grep -qE "(BUY|SELL) +LIMIT +[0-9.]+ +[0-9.]+ +[0-9.]+ .*$filled " "$E2E_SCREEN" \
    || fail "the filled row shows no fill price"

  # The live account of the login is listed, and the guard refuses it.
  tm send-keys -t app a
  wait_until "the account switcher" 30 screen_has " Switch Account "
  grep -qF "$live" "$E2E_SCREEN" || fail "the switcher does not list $live"
  tm send-keys -t app Down
  tm send-keys -t app Enter
  wait_until "the live account refusal" 30 \
    screen_has "Blocked: $live is a live account (enable allow_live to trade live)"
  tm send-keys -t app Escape
  switcher_closed() { capture && ! grep -qF " Switch Account " "$E2E_SCREEN"; }
  wait_until "the switcher to close" 30 switcher_closed
}

# make demo: DXtrade, ended with q.
watch_demo dx-q dxtrade "dxtrade   SIMP1  PAPER" SIM-LIVE-1 COMPLETED
dir=$(demo_dir dx-q)
sim_pid=$(cat "$dir/sim.pid")
tm send-keys -t app q
ended_cleanly dx-q "$sim_pid" "$dir"
[ "$(cat "$E2E_WORK/dx-q/exit")" = 0 ] || fail "demo.sh ended with status $(cat "$E2E_WORK/dx-q/exit") after q"

# make demo-ibkr: the gateway, ended with Ctrl+C on the program's screen.
watch_demo ib-ctrl-c ibkr "ibkr   DU1234567  PAPER" U7654321 FILLED
dir=$(demo_dir ib-ctrl-c)
sim_pid=$(cat "$dir/sim.pid")
# The control helper finds the running demo's simulator.
answer=$(TMPDIR="$E2E_WORK/ib-ctrl-c" "$DEMO" control /__sim/clear) || fail "demo.sh control failed"
[ "$answer" = "{}" ] || fail "demo.sh control answered: $answer"
tm send-keys -t app C-c
ended_cleanly ib-ctrl-c "$sim_pid" "$dir"
[ "$(cat "$E2E_WORK/ib-ctrl-c/exit")" = 0 ] \
  || fail "demo.sh ended with status $(cat "$E2E_WORK/ib-ctrl-c/exit") after Ctrl+C"

# A closed terminal: the tmux session goes away under the running program.
run_demo closed dxtrade
wait_until "the demo's throwaway HOME" 30 demo_dir_made closed
wait_until "the program's screen" 30 screen_matches " (CONNECTING…|CONNECTED|DISCONNECTED) "
dir=$(demo_dir closed)
sim_pid=$(cat "$dir/sim.pid")
tm kill-session -t app
wait_until "the program to end (closed terminal)" 30 program_gone "$dir"
wait_until "the simulator to stop (closed terminal)" 30 pid_gone "$sim_pid"
wait_until "the throwaway HOME to go (closed terminal)" 60 demo_dir_gone closed

# Ctrl+C while the demo is still starting: a simulator that takes its time
# to get ready keeps demo.sh in its wait, where Ctrl+C is a signal.
cat > "$E2E_WORK/slow-sim" <<SH
#!/bin/sh
sleep 5
exec "$SIM" "\$@"
SH
chmod +x "$E2E_WORK/slow-sim"
run_demo early dxtrade "$E2E_WORK/slow-sim"
wait_until "the demo's throwaway HOME" 30 demo_dir_made early
dir=$(demo_dir early)
sim_pid=$(cat "$dir/sim.pid")
tm send-keys -t app C-c
ended_cleanly early "$sim_pid" "$dir"
[ "$(cat "$E2E_WORK/early/exit")" = 130 ] \
  || fail "demo.sh ended with status $(cat "$E2E_WORK/early/exit") after an early Ctrl+C"

echo "PASS demo (dxtrade, ibkr; q, Ctrl+C, early Ctrl+C, closed terminal)"
