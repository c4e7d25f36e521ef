#!/usr/bin/env bash
# Quitting while a connection attempt waits on a stalled DXtrade platform:
# the simulator takes the login but holds its answer far longer than the
# program's own answer time-out. q then cancels the attempt, whose thread
# sees the cancel at libcurl's next progress call and is joined (the debug
# log says so, and never that a thread was let go), and the program ends
# with the terminal restored, long before the held answer could have ended
# the attempt.
set -u
BIN=${1:?usage: connect_quit_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: connect_quit_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login live=false refresh=100 debug

# The login's answer trickles out over 120 s.
sim_post /__sim/hold '{"ms": 120000, "count": 1, "path": "/api/auth/login"}' >/dev/null \
  || fail "the simulator refused the hold"
login_seen() {
  [ "$(sim_get /__sim/requests | jq '[.[] | select(.target == "/api/auth/login")] | length')" -ge 1 ]
}

start_app
tm send-keys -t app c
wait_until "Connecting…" 30 screen_has "Connecting to dxTrade…"
wait_until "the login at the platform" 30 login_seen
# Still waiting on the held answer: nothing ended the attempt.
screen_has "Connecting to dxTrade…" || fail "the attempt ended before the quit"

tm send-keys -t app q
# The answer time-out alone would end the attempt only after 10 s.
check_clean_exit 8
grep -qF "disconnecting" "$E2E_DEBUG_LOG" || fail "the debug log shows no disconnect at quit"
grep -qF "connection attempt cancelled; its thread ended" "$E2E_DEBUG_LOG" \
  || fail "the attempt was not cancelled and joined at quit"
if grep -qF "let go" "$E2E_DEBUG_LOG"; then fail "a thread was let go at quit: $(grep -F 'let go' "$E2E_DEBUG_LOG")"; fi
if grep -qF "connection failed" "$E2E_DEBUG_LOG"; then fail "the attempt ended by itself: $(grep -F 'connection failed' "$E2E_DEBUG_LOG")"; fi
echo "PASS: quit during a stalled connect"
