# Shared pieces of the end-to-end scripts: a private tmux server, a throwaway
# HOME, the simulator on loopback and bounded polling. Sourced, never run.
# Every wait is a bounded poll; a failure prints the screen and the
# simulator's log before the trap tears everything down.

# The standard-place variables would lead the program past the throwaway
# HOME to the user's own files; the tmux server inherits this environment.
unset XDG_CONFIG_HOME XDG_DATA_HOME
E2E_WORK=$(mktemp -d /tmp/quorell-e2e-XXXXXX)
E2E_SOCK="quorell-e2e-$$"
E2E_HOME="$E2E_WORK/home"
E2E_SCREEN="$E2E_WORK/screen"
E2E_CONFIG="$E2E_HOME/.config/quorell/config.toml"
E2E_DEBUG_LOG="$E2E_HOME/.local/share/quorell/debug.log"
SIM_PID=""
mkdir -p "$E2E_HOME/.config/quorell"

tm() { tmux -L "$E2E_SOCK" -f /dev/null "$@"; }

e2e_cleanup() {
  # The program first: its pid file is written before it execs.
  if [ -s "$E2E_WORK/app/pid" ]; then kill -TERM "$(cat "$E2E_WORK/app/pid")" 2>/dev/null; fi
  tm kill-server >/dev/null 2>&1
  exec 3>&- 2>/dev/null
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
  fi
  rm -rf "$E2E_WORK"
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*"
  if tm capture-pane -p -N -t app > "$E2E_SCREEN.last" 2>/dev/null; then
    echo "--- screen ---"
    cat "$E2E_SCREEN.last"
  elif [ -s "$E2E_SCREEN" ]; then
    echo "--- last captured screen ---"
    cat "$E2E_SCREEN"
  fi
  for f in sim.out sim.err; do
    if [ -s "$E2E_WORK/$f" ]; then
      echo "--- simulator $f ---"
      tail -n 60 "$E2E_WORK/$f"
    fi
  done
  if [ -s "$E2E_WORK/app/stderr" ]; then
    echo "--- program standard error (tail) ---"
    tail -n 40 "$E2E_WORK/app/stderr"
  fi
  if [ -s "$E2E_DEBUG_LOG" ]; then
    echo "--- program debug log (tail) ---"
    tail -n 40 "$E2E_DEBUG_LOG"
  fi
  exit 1
}

# wait_until DESCRIPTION LIMIT_SECONDS COMMAND...: polls COMMAND every 0.1 s.
# The limit is generous on purpose: CI shares two cores with heavy builds.
wait_until() {
  local what=$1 limit=$2
  shift 2
  local tries=$((limit * 10))
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "timed out after ${limit}s waiting for $what"
}

capture() { tm capture-pane -p -N -t app > "$E2E_SCREEN" 2>/dev/null; }
screen_has() { capture && grep -qF -- "$1" "$E2E_SCREEN"; }
screen_matches() { capture && grep -qE -- "$1" "$E2E_SCREEN"; }
# A lone Esc is only a key once the decoder's wait for more bytes is over; a
# key sent before that joins it (Esc s is Alt+s). Wait for what Esc closes.
screen_lacks() { capture && ! grep -qF -- "$1" "$E2E_SCREEN"; }
file_nonempty() { [ -s "$1" ]; }

# start_sim PORT_OPTION...: starts quorell-sim with a frozen market and a
# fixed seed; the simulator ends when this script closes its input (fd 3).
start_sim() {
  mkfifo "$E2E_WORK/sim.in"
  "$SIM" --quiet-market --seed 7 "$@" \
    < "$E2E_WORK/sim.in" > "$E2E_WORK/sim.out" 2> "$E2E_WORK/sim.err" &
  SIM_PID=$!
  exec 3> "$E2E_WORK/sim.in"
  wait_until "the simulator to get ready" 60 sim_ready
}
sim_ready() {
  kill -0 "$SIM_PID" 2>/dev/null || fail "quorell-sim ended before it got ready"
  grep -qx 'ready' "$E2E_WORK/sim.out" 2>/dev/null
}
# sim_address dxtrade|tws: the announced 127.0.0.1:PORT.
sim_address() { awk -v k="$1" '$1 == k { print $2 }' "$E2E_WORK/sim.out"; }

# write_config dxtrade|ibkr [WORD...]: the program's configuration file in
# the throwaway HOME, for the simulator started above (DXtrade needs
# SIM_CONTROL, IBKR needs GATEWAY). Words, each optional:
#   login        the demo credentials in the file (the program moves them to
#                the keyring on its first connect)
#   live=BOOL    an [account] section with allow_live = BOOL
#   refresh=MS   refresh_ms (50 when not given)
#   debug        the debug log at $E2E_DEBUG_LOG
write_config() {
  local broker=$1 login="" live="" refresh=50 debug="" word
  shift
  for word in "$@"; do
    case $word in
      login) login=1 ;;
      live=true | live=false) live=${word#live=} ;;
      refresh=*) refresh=${word#refresh=} ;;
      debug) debug=1 ;;
      *) fail "write_config: unknown word [$word]" ;;
    esac
  done
  {
    echo "[broker]"
    case $broker in
      dxtrade)
        echo "broker_type = \"dxtrade\""
        echo "base_url = \"http://$SIM_CONTROL\""
        ;;
      ibkr)
        echo "broker_type = \"ibkr\""
        echo "base_url = \"http://127.0.0.1\""
        echo "gateway_address = \"$GATEWAY\""
        echo "client_id = 2001"
        ;;
      *) fail "write_config: unknown broker [$broker]" ;;
    esac
    if [ -n "$login" ]; then
      echo "username = \"demo\""
      echo "password = \"demo\""
    fi
    if [ -n "$live" ]; then
      printf '\n[account]\nallow_live = %s\n' "$live"
    fi
    printf '\n[tui]\nrefresh_ms = %s\n' "$refresh"
    if [ -n "$debug" ]; then echo "debug_log = \"$E2E_DEBUG_LOG\""; fi
  } > "$E2E_CONFIG"
}

# sim_get PATH: a control endpoint of the simulator, on loopback only.
sim_get() { curl -sS --max-time 10 --noproxy '*' "http://$SIM_CONTROL$1"; }
sim_post() { curl -sS --max-time 10 --noproxy '*' -X POST "http://$SIM_CONTROL$1" -d "${2:-}"; }

# start_app: quorell-tui in a detached tmux session of fixed size (APP_ARGS:
# more options; APP_EARLY_KEYS: keys sent at once, before the screen is up;
# APP_READY: the text that shows the screen is up), in its own
# session keyring so no key of the user's is read or written. The wrapper
# records the terminal settings before and after, the pid and the exit status.
start_app() {
  local dir="$E2E_WORK/app"
  mkdir -p "$dir"
  tm new-session -d -s app -x 160 -y 45 \
    "stty -g > $dir/before; sh -c 'echo \$\$ > $dir/pid; exec keyctl session - env HOME=$E2E_HOME QUORELL_KEYRING=session $BIN ${APP_ARGS:-} --config $E2E_CONFIG' 2> $dir/stderr; echo \$? > $dir/exit; stty -g > $dir/after; sleep 600"
  [ -n "${APP_EARLY_KEYS:-}" ] && tm send-keys -t app $APP_EARLY_KEYS
  wait_until "the start screen" 60 screen_has "${APP_READY:-press c to connect}"
}

# After the program ended: status 0, terminal settings restored, main screen
# back. The optional argument bounds the wait for the exit (60 s by default).
check_clean_exit() {
  local dir="$E2E_WORK/app"
  wait_until "the program to exit" "${1:-60}" file_nonempty "$dir/after"
  [ "$(cat "$dir/exit")" = "0" ] || fail "exit status $(cat "$dir/exit"); stderr: $(cat "$dir/stderr")"
  cmp -s "$dir/before" "$dir/after" || fail "terminal settings not restored"
  [ "$(tm display -p -t app '#{alternate_on}')" = "0" ] || fail "still on the alternate screen"
  [ "$(tm display -p -t app '#{cursor_flag}')" = "1" ] || fail "cursor left hidden"
}

# journal SQL: a query against the program's order journal.
journal() { sqlite3 -batch -noheader "$E2E_HOME/.local/share/quorell/orders.db" "$1" 2>/dev/null; }

# app_pid: the program's process id (written by the wrapper before exec).
app_pid() { cat "$E2E_WORK/app/pid"; }
app_alive() { kill -0 "$(app_pid)" 2>/dev/null; }

# The orders table's selected row: the text the program draws white on blue,
# cut out of the coloured capture, as "LINE<TAB>TEXT" for the orders table
# (a positions row has no side column, so it never matches).
E2E_ORDER_ROW='^[A-Z?]+ +(BUY|SELL|\?) '
selected_order() {
  tm capture-pane -p -e -N -t app 2>/dev/null \
    | awk -v pat="$E2E_ORDER_ROW" '{
        line = $0
        while ((i = index(line, "\033[44m")) > 0) {
          line = substr(line, i + 5)
          j = index(line, "\033[")
          text = j > 0 ? substr(line, 1, j - 1) : line
          if (text ~ pat) { printf "%d\t%s\n", NR, text; exit }
        }
      }'
}
selected_order_line() { selected_order | cut -f1; }
# order_line REGEX: the screen line of the first orders row matching REGEX.
order_line() { capture && grep -nE -- "$1" "$E2E_SCREEN" | head -n 1 | cut -d: -f1; }

# select_order REGEX: moves the orders table's selection (j/k, focus on the
# orders) onto the row matching REGEX, checking each move on the screen, so
# rows that share a time stamp (and so an undefined order) are found anyway.
select_order() {
  local want=$1 sel target
  for _ in $(seq 1 20); do
    sel=$(selected_order_line)
    target=$(order_line "$want")
    [ -n "$sel" ] || fail "no orders row is selected"
    [ -n "$target" ] || fail "no orders row matches: $want"
    if [ "$sel" = "$target" ]; then
      selected_order | cut -f2- | grep -qE -- "$want" && return 0
    fi
    if [ "$target" -gt "$sel" ]; then
      for _ in $(seq "$sel" $((target - 1))); do tm send-keys -t app j; done
    else
      for _ in $(seq "$target" $((sel - 1))); do tm send-keys -t app k; done
    fi
    selection_moved() { [ "$(selected_order_line)" != "$sel" ]; }
    wait_until "the selection to move off line $sel" 30 selection_moved
  done
  fail "could not select the orders row: $want"
}

# placed_since N: the simulated gateway has read a placeOrder after its first
# N messages. TWS answers nothing to placeOrder itself, so the program's
# status line can come before the gateway has read the message.
placed_since() {
  [ "$(sim_get /__sim/tws-received | jq --argjson n "$1" '[.[$n:][] | select(.[0] == "3")] | length')" -gt 0 ]
}
