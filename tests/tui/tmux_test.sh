#!/usr/bin/env bash
# Runs the real quorell-tui inside a private tmux server: the start screen,
# quitting with q, leaving on SIGTERM, and a missing configuration file.
# Every run gets its own HOME and keyring scope; nothing of the user's is read.
set -u
# Keep the program inside the throwaway HOME: no standard-place variables.
unset XDG_CONFIG_HOME XDG_DATA_HOME
BIN=${1:?usage: tmux_test.sh path/to/quorell-tui}
WORK=$(mktemp -d /tmp/quorell-tmux-XXXXXX)
SOCK="quorell-test-$$"
tm() { tmux -L "$SOCK" -f /dev/null "$@"; }
cleanup() { tm kill-server >/dev/null 2>&1; rm -rf "$WORK"; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -n "${PANE_DUMP:-}" ] && echo "--- screen ---" && cat "$PANE_DUMP"
  exit 1
}

HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR/.config/quorell"
cat > "$HOME_DIR/.config/quorell/config.toml" <<'TOML'
[broker]
broker_type = "dxtrade"
base_url = "https://127.0.0.1:9"

[tui]
refresh_ms = 50
TOML

# Waits (bounded) until `test_cmd` succeeds.
wait_until() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for $what"
}

screen_has() { tm capture-pane -p -N -t "$1" > "$WORK/screen" 2>/dev/null && grep -qF -- "$2" "$WORK/screen"; }
file_exists() { [ -s "$1" ]; }

# Starts the program in a new session; the wrapper records the terminal
# settings before and after, the program's pid and its exit status.
start() {
  local name=$1
  local dir="$WORK/$name"
  mkdir -p "$dir"
  tm new-session -d -s "$name" -x 120 -y 30 \
    "stty -g > $dir/before; sh -c 'echo \$\$ > $dir/pid; exec keyctl session - env HOME=$HOME_DIR QUORELL_KEYRING=session $BIN'; echo \$? > $dir/exit; stty -g > $dir/after; sleep 30"
  PANE_DUMP="$WORK/screen"
  wait_until "the start screen of $name" start_screen_drawn "$name"
}
# The whole first frame: the header is written first, the status row last,
# so a capture between the two holds half a screen.
start_screen_drawn() {
  screen_has "$1" "press c to connect" && grep -qF " c:connect  Esc:config  q:quit" "$WORK/screen"
}

# After the program ended: status, terminal settings and screen mode.
check_restored() {
  local name=$1 dir="$WORK/$1"
  wait_until "$name to exit" file_exists "$dir/after"
  [ "$(cat "$dir/exit")" = "0" ] || fail "$name: exit status $(cat "$dir/exit")"
  cmp -s "$dir/before" "$dir/after" || fail "$name: terminal settings not restored"
  [ "$(tm display -p -t "$name" '#{alternate_on}')" = "0" ] || fail "$name: still on the alternate screen"
  [ "$(tm display -p -t "$name" '#{cursor_flag}')" = "1" ] || fail "$name: cursor left hidden"
}

# 1. The start screen, the overlays, then q.
start quit
for text in " dxTrade " "press c to connect" " DISCONNECTED " " c:connect  Esc:config  q:quit" \
  "navigate to a position or order" "┌ Positions (0) — Tab:switch" "┌ Orders (0) "; do
  grep -qF -- "$text" "$WORK/screen" || fail "start screen lacks: $text"
done
grep -qE 'v[0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{8}\) *$' "$WORK/screen" || fail "no version on the status line"
[ "$(tm display -p -t quit '#{alternate_on}')" = "1" ] || fail "not on the alternate screen while running"
# The overlays: ? help (keys, the configured hotkeys, the guards), m the
# message log (a status message from c appears with its time), g the chart;
# any key closes each.
tm send-keys -t quit '?'
wait_until "the help overlay" screen_has quit "┌ Help "
for text in "Shift+!      limit_buy ×1 at the ask" "Alt+1        limit_sell ×1 at the bid + 0.05" \
  "live accounts: refused; paper accounts only (allow_live = false)" "m            message log"; do
  grep -qF -- "$text" "$WORK/screen" || fail "help overlay lacks: $text"
done
tm send-keys -t quit Space
help_closed() { screen_has quit "press c to connect" && ! grep -qF "┌ Help " "$WORK/screen"; }
wait_until "the help overlay to close" help_closed
# No login is stored (a fresh session keyring): c says so and opens the
# editor on the user name; Esc leaves it.
tm send-keys -t quit c
wait_until "the missing-login editor" screen_has quit "No login in the keyring: type user name and password, Enter"
grep -qF "Username  ▌" "$WORK/screen" || fail "the editor is not on the user-name field"
grep -qF " No login in the keyring (never saved, or forgotten after days unused or a reboot)" "$WORK/screen" \
  || fail "the status line does not say the login is missing"
tm send-keys -t quit Escape
editor_closed() { screen_has quit "press c to connect" && ! grep -qF "┌ Configuration " "$WORK/screen"; }
wait_until "the editor to close" editor_closed
tm send-keys -t quit m
wait_until "the message log" screen_has quit "┌ Messages ("
grep -qE '[0-9]{2}:[0-9]{2}:[0-9]{2}  No login in the keyring' "$WORK/screen" || fail "the message log lacks the missing login with its time"
grep -qE '[0-9]{2}:[0-9]{2}:[0-9]{2}  Connecting to dxTrade' "$WORK/screen" || fail "the message log lacks the attempt"
tm send-keys -t quit Space
log_closed() { screen_has quit "press c to connect" && ! grep -qF "┌ Messages (" "$WORK/screen"; }
wait_until "the message log to close" log_closed
tm send-keys -t quit g
wait_until "the chart" screen_has quit "┌ Chart · no active symbol "
for text in "Realised P&L this session: no data yet" "Unrealised P&L: no open positions" \
  "Price, last 10 min: no data yet"; do
  grep -qF -- "$text" "$WORK/screen" || fail "the chart lacks: $text"
done
tm send-keys -t quit Space
chart_closed() { screen_has quit "press c to connect" && ! grep -qF "┌ Chart" "$WORK/screen"; }
wait_until "the chart to close" chart_closed
tm send-keys -t quit q
check_restored quit

# 2. SIGTERM leaves through the same restore.
start term
kill -TERM "$(cat "$WORK/term/pid")"
check_restored term

# 3. A missing configuration file: the message, status 1, nothing drawn.
EMPTY="$WORK/empty"
mkdir -p "$EMPTY"
out=$(env HOME="$EMPTY" QUORELL_KEYRING=session "$BIN" 2>&1 </dev/null)
status=$?
[ "$status" = "1" ] || fail "missing config: exit status $status"
path="$EMPTY/.config/quorell/config.toml"
want="Config error: config error: Config file not found: $path. Copy config.example.toml to $path"
[ "$out" = "$want" ] || fail "missing config: got [$out] want [$want]"

# 4. A usage error ends with status 2 and names the usage.
out=$(env HOME="$HOME_DIR" "$BIN" --no-such-option 2>&1 </dev/null)
status=$?
[ "$status" = "2" ] || fail "usage error: exit status $status"
grep -qF "Usage: quorell-tui [OPTIONS]" <<<"$out" || fail "usage error: no usage line in [$out]"

echo "PASS"
