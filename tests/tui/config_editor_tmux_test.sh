#!/usr/bin/env bash
# The configuration editor in the real program: started with --config on a
# file outside the default place, Esc opens the editor, a new URL is typed
# into the URL field, Enter saves, and the value lands in the file the
# program was started with (the default path stays untouched). Runs in a
# private tmux server, a throwaway HOME and a fresh session keyring.
set -u
# Keep the program inside the throwaway HOME: no standard-place variables.
unset XDG_CONFIG_HOME XDG_DATA_HOME
BIN=${1:?usage: config_editor_tmux_test.sh path/to/quorell-tui}
WORK=$(mktemp -d /tmp/quorell-cfged-XXXXXX)
SOCK="quorell-cfged-$$"
tm() { tmux -L "$SOCK" -f /dev/null "$@"; }
cleanup() { tm kill-server >/dev/null 2>&1; rm -rf "$WORK"; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tm capture-pane -p -N -t ed 2>/dev/null | sed 's/^/| /'
  echo "--- config file ---"; cat "$CONFIG" 2>/dev/null
  exit 1
}
wait_until() {
  local what=$1; shift
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for $what"
}
screen_has() { tm capture-pane -p -N -t ed 2>/dev/null | grep -qF -- "$1"; }
file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR"
CONFIG="$WORK/elsewhere/trader.toml"
mkdir -p "$(dirname "$CONFIG")"
cat > "$CONFIG" <<'TOML'
[broker]
broker_type = "dxtrade"
base_url = "https://old.example"

[tui]
refresh_ms = 50
TOML

tm new-session -d -s ed -x 120 -y 30 \
  "keyctl session - env HOME=$HOME_DIR QUORELL_KEYRING=session $BIN --config $CONFIG; echo \$? > $WORK/exit; sleep 30"
wait_until "the start screen" screen_has "press c to connect"

tm send-keys -t ed Escape
wait_until "the editor" screen_has "Tab:next field"
tm send-keys -t ed Tab
# Clear the old URL, then type the new one.
for _ in $(seq 1 25); do tm send-keys -t ed BSpace; done
tm send-keys -t ed -l "https://new.example:8443"
wait_until "the typed URL" screen_has "https://new.example:8443▌"
tm send-keys -t ed Enter
wait_until "the saved status" screen_has "Config saved"

file_has "$CONFIG" 'base_url = "https://new.example:8443"' || fail "the URL did not reach $CONFIG"
[ ! -e "$HOME_DIR/.config/quorell/config.toml" ] || fail "the default configuration path was written"

tm send-keys -t ed q
wait_until "the program to exit" test -s "$WORK/exit"
[ "$(cat "$WORK/exit")" = "0" ] || fail "exit status $(cat "$WORK/exit")"
echo "config editor saves to the loaded file: ok"

# A file written from config.example.toml (its documented credentials
# filled in): the start moves them to the keyring, the editor saves a new
# URL, and every comment of the example is still there; the only other
# changes are the URL line and the removed credential lines.
EXAMPLE="$(dirname "$0")/../../config.example.toml"
CONFIG="$WORK/example/config.toml"
mkdir -p "$(dirname "$CONFIG")"
sed -e 's|^# username = "trader"|username = "trader"|' -e 's|^# password = "secret"|password = "secret"|' \
  "$EXAMPLE" > "$CONFIG"
cp "$CONFIG" "$WORK/before.toml"
tm kill-session -t ed
rm -f "$WORK/exit"
tm new-session -d -s ed -x 120 -y 30 \
  "keyctl session - env HOME=$HOME_DIR QUORELL_KEYRING=session $BIN --config $CONFIG; echo \$? > $WORK/exit; sleep 30"
wait_until "the start screen" screen_has "press c to connect"
wait_until "the credentials to leave the file" sh -c "! grep -q '^password' '$CONFIG'"
tm send-keys -t ed Escape
wait_until "the editor" screen_has "Tab:next field"
tm send-keys -t ed Tab
for _ in $(seq 1 30); do tm send-keys -t ed BSpace; done
tm send-keys -t ed -l "https://kept.example"
wait_until "the typed URL" screen_has "https://kept.example▌"
tm send-keys -t ed Enter
wait_until "the saved status" screen_has "Config saved"
file_has "$CONFIG" 'base_url = "https://kept.example"' || fail "the URL did not reach $CONFIG"
while IFS= read -r line; do
  case "$line" in
    "#"*) grep -qxF -- "$line" "$CONFIG" || fail "comment lost: $line" ;;
  esac
done < "$WORK/before.toml"
[ "$(grep -c '^#' "$WORK/before.toml")" -gt 30 ] || fail "the example lost its comments before the test began"
changes=$(diff "$WORK/before.toml" "$CONFIG" | grep '^[<>]' | LC_ALL=C sort | paste -sd'|' -)
[ "$changes" = '< base_url = "https://trade.example.com"|< password = "secret"|< username = "trader"|> base_url = "https://kept.example"' ] \
  || fail "unexpected changes: $changes"
tm send-keys -t ed q
wait_until "the program to exit" test -s "$WORK/exit"
[ "$(cat "$WORK/exit")" = "0" ] || fail "exit status $(cat "$WORK/exit")"
echo "config editor keeps the example's comments: ok"
