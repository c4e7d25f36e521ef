#!/usr/bin/env bash
# The program killed by SIGSEGV while its screen is up: the crash handler
# puts the terminal back (cooked mode with the settings found before, main
# screen, cursor visible) and the process still ends by the signal.
set -u
BIN=${1:?usage: crash_test.sh path/to/quorell-tui [path/to/quorell-sim]}
. "$(dirname "$0")/lib.sh"

cat > "$E2E_CONFIG" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:9"
TOML

for sig in SEGV ABRT; do
  tm kill-server >/dev/null 2>&1
  rm -rf "$E2E_WORK/app"
  start_app
  [ "$(tm display -p -t app '#{alternate_on}')" = "1" ] || fail "the screen is not on the alternate screen"
  kill -"$sig" "$(app_pid)"
  dir="$E2E_WORK/app"
  wait_until "the program to end by SIG$sig" 30 file_nonempty "$dir/after"
  status=$(cat "$dir/exit")
  [ "$status" = "$((128 + $(kill -l "$sig")))" ] || fail "exit status $status after SIG$sig"
  cmp -s "$dir/before" "$dir/after" || fail "terminal settings not restored after SIG$sig"
  [ "$(tm display -p -t app '#{alternate_on}')" = "0" ] || fail "still on the alternate screen after SIG$sig"
  [ "$(tm display -p -t app '#{cursor_flag}')" = "1" ] || fail "cursor left hidden after SIG$sig"
done
echo "PASS: crash restores the terminal"
