#!/usr/bin/env bash
# End to end against the simulated DXtrade platform, the session's life:
# with live trading allowed the account switcher moves to the live account
# and back, the configuration editor saves a preferred account that the next
# connect uses, d and c disconnect and reconnect, the platform dropping the
# push channel shows RECONNECTING and the program reconnects by itself,
# and SIGTERM ends the program cleanly with its journal intact.
set -u
BIN=${1:?usage: dxtrade_session_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_session_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login live=true debug

request_count() { sim_get /__sim/requests | jq length; }
# targets_since N: "METHOD TARGET" of the requests after the first N, comma-joined,
# leaving out the quote and instrument subscriptions that follow the screen.
targets_since() {
  sim_get /__sim/requests | jq -r --argjson n "$1" \
    '[.[$n:][] | select(.target | test("^/api/(marketdata|instruments/subscribe)") | not) | .method + " " + .target] | join(",")'
}
push_connections() { sim_get /__sim/state | jq -r .pushConnections; }
push_connections_are() { [ "$(push_connections)" = "$1" ]; }
paper_screen() {
  screen_has " dxtrade   SIMP1  PAPER  (2 accounts — a:switch)   CONNECTED " \
    && grep -qF "┌ Orders (3) " "$E2E_SCREEN" && grep -qF "Equity 100000.00" "$E2E_SCREEN"
}

start_app
tm send-keys -t app c
wait_until "the paper account" 60 paper_screen

# Live trading is allowed: the switcher moves to the live account. The
# platform gets the switch and pushes that account's data; the orders seen
# so far belong to the other account and leave the table.
tm send-keys -t app a
wait_until "the account switcher" 30 screen_has " Switch Account "
tm send-keys -t app Down
n=$(request_count)
tm send-keys -t app Enter
wait_until "the switch message" 30 screen_has " Switching to SIM-LIVE-1 "
live_screen() {
  screen_has " dxtrade   SIML1  LIVE  (2 accounts — a:switch)   CONNECTED " \
    && grep -qF "Equity 25000.00" "$E2E_SCREEN" && grep -qF "┌ Orders (0) " "$E2E_SCREEN" \
    && ! grep -qF " Switch Account " "$E2E_SCREEN"
}
wait_until "the live account on screen" 30 live_screen
switches=$(targets_since "$n")
[[ "$switches" =~ ^POST\ /api/accounts/switch\?accountId=SIM-LIVE-1,POST\ /api/orders/historyToOrders\?from=[0-9]+\&to=[0-9]+$ ]] \
  || fail "requests after the switch: [$switches]"

# And back with k (Up) in the switcher.
tm send-keys -t app a
wait_until "the switcher on the live account" 30 screen_has "● SIM-LIVE-1 · SIML1 · LIVE"
tm send-keys -t app k
n=$(request_count)
tm send-keys -t app Enter
wait_until "the switch back" 30 screen_has " Switching to SIM-PAPER-1 "
wait_until "the paper account again" 30 paper_screen
[[ "$(targets_since "$n")" =~ ^POST\ /api/accounts/switch\?accountId=SIM-PAPER-1, ]] \
  || fail "requests after the switch back: [$(targets_since "$n")]"

# The configuration editor: Tab to the Account field, type the paper
# account, Enter saves to the file; the running session is left alone.
tm send-keys -t app Escape
wait_until "the configuration editor" 30 screen_has " Configuration "
for _ in 1 2 3 4; do tm send-keys -t app Tab; done
wait_until "the account field" 30 screen_has "Account   ▌"
tm send-keys -t app -l 'SIM-PAPER-1'
wait_until "the typed account" 30 screen_has "Account   SIM-PAPER-1▌"
tm send-keys -t app Enter
wait_until "the save message" 30 screen_has " Config saved — reconnect to apply "
grep -qF " Configuration " "$E2E_SCREEN" && fail "the editor stayed open after saving"
saved_account() { awk '/^\[account\]/ { s = 1; next } /^\[/ { s = 0 } s && /^id = / { print $3 }' "$E2E_CONFIG"; }
[ "$(saved_account)" = '"SIM-PAPER-1"' ] || fail "the file's account id is [$(saved_account)]:
$(cat "$E2E_CONFIG")"
grep -qE '^(username|password) *=' "$E2E_CONFIG" && fail "the saved file holds credentials"
grep -qF "base_url = \"http://$SIM_CONTROL\"" "$E2E_CONFIG" || fail "the saved file lost the URL"

# d disconnects: the screen empties and the platform loses the push channel.
tm send-keys -t app d
disconnected_screen() {
  screen_has " dxTrade   press c to connect   DISCONNECTED " && grep -qF " Disconnected " "$E2E_SCREEN" \
    && grep -qF "┌ Orders (0) " "$E2E_SCREEN"
}
wait_until "the disconnected screen" 30 disconnected_screen
wait_until "the platform to see the push channel close" 30 push_connections_are 0

# c connects again with the saved account: a new login and a switch to it.
n=$(request_count)
tm send-keys -t app c
wait_until "the connecting badge" 30 screen_has " CONNECTING… "
wait_until "the paper account after reconnecting" 60 paper_screen
login=$(targets_since "$n")
[[ "$login" =~ ^GET\ /,POST\ /api/auth/login,GET\ /client/connector\?.*,POST\ /api/accounts/switch\?accountId=SIM-PAPER-1 ]] \
  || fail "requests of the reconnect: [$login]"
push_connections_are 1 || fail "$(push_connections) push channels after reconnecting"

# The platform drops the push channel mid-session while refusing new
# connections for a while: the header leaves CONNECTED at once and counts
# down to the next attempt, quote-priced hotkeys are refused, and when the
# platform accepts again the program logs in again by itself, reopens the
# push channel on the same account and says what changed while offline.
t0=$(date +%s%N)
sim_post /__sim/fault '{"kind":"refuse","target":"push","seconds":4}' > /dev/null \
  || fail "cannot ask the simulator to refuse"
n=$(request_count)
sim_post /__sim/drop > /dev/null || fail "cannot ask the simulator to drop"
wait_until "the reconnecting header" 30 screen_matches " RECONNECTING [0-9]+ (in [0-9]+s|now) "
t1=$(date +%s%N)
echo "link: dropped push channel -> header left CONNECTED after $(( (t1 - t0) / 1000000 )) ms (polled)"
app_alive || fail "the program ended when the platform dropped it"
grep -qF "SIMP1  PAPER" "$E2E_SCREEN" || fail "the screen lost its account after the drop"
grep -qE "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- .*WORKING" "$E2E_SCREEN" || fail "the orders table lost a row after the drop"
wait_until "the resync after the reconnect" 60 screen_has " Resynced: 0 orders changed while offline "
t2=$(date +%s%N)
echo "link: platform back -> CONNECTED and resynced $(( (t2 - t1) / 1000000 )) ms after the refusal was seen"
wait_until "a push channel again" 30 push_connections_are 1
paper_screen || fail "the screen after the reconnect"
[[ "$(targets_since "$n")" =~ POST\ /api/auth/login ]] || fail "the reconnect did not log in again: [$(targets_since "$n")]"
n=$(request_count)
tm send-keys -t app r
wait_until "the refresh after the reconnect" 30 screen_has " Refreshed "
[[ "$(targets_since "$n")" =~ ^POST\ /api/orders/historyToOrders\? ]] || fail "refresh after the reconnect: [$(targets_since "$n")]"

# c while connected only says so; d then c reconnects.
tm send-keys -t app c
wait_until "the already-connected message" 30 screen_has " Already connected — press d to disconnect "
tm send-keys -t app d
wait_until "the disconnected screen after the drop" 30 disconnected_screen
tm send-keys -t app c
wait_until "the paper account after the second reconnect" 60 paper_screen
wait_until "a push channel again" 30 push_connections_are 1
grep -qF " Connected to dxtrade " "$E2E_SCREEN" || fail "no connected message after the second reconnect"

# The journal has the account's orders; SIGTERM ends the program promptly
# with the terminal restored and the journal intact.
journal_rows() { [ "$(journal "SELECT count(DISTINCT order_id) FROM orders WHERE account_id = 'SIM-PAPER-1'")" = "3" ]; }
wait_until "the journal rows" 30 journal_rows
before=$(journal "SELECT order_id, version, status FROM orders ORDER BY order_id, version")
kill -TERM "$(app_pid)" || fail "cannot signal the program"
check_clean_exit 20
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after SIGTERM"
after=$(journal "SELECT order_id, version, status FROM orders ORDER BY order_id, version")
[ "$after" = "$before" ] || fail "the journal changed at SIGTERM
 before: $before
 after:  $after"
[ "$(journal "SELECT group_concat(instrument || ' ' || status, ',') FROM (SELECT instrument, status FROM orders WHERE account_id = 'SIM-PAPER-1' GROUP BY order_id HAVING version = max(version) ORDER BY order_id)")" \
  = "AAPL COMPLETED,MSFT CANCELED,TSLA WORKING" ] || fail "the journal's latest versions after SIGTERM"
echo "PASS"
