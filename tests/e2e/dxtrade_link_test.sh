#!/usr/bin/env bash
# End to end against the simulated DXtrade platform, the link's faults the
# session script does not play: an order that fills while the push channel
# is refused reaches the journal and the resync count after the program
# reconnects by itself; a platform that goes silent without closing turns
# the header STALE and blocks quote-priced hotkeys until it talks again; an
# expired session is logged into again by itself on the same account; and a
# platform that stops its heartbeats stays CONNECTED because it still
# answers the program's pings.
set -u
BIN=${1:?usage: dxtrade_link_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_link_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login debug

request_count() { sim_get /__sim/requests | jq length; }
# targets_since N: "METHOD TARGET" of the requests after the first N, comma-joined.
targets_since() {
  sim_get /__sim/requests | jq -r --argjson n "$1" '[.[$n:][] | .method + " " + .target] | join(",")'
}
orders_sent_since() { [[ "$(targets_since "$1")" =~ POST\ /api/accounts/[^,]*/orders ]]; }
push_connections_are() { [ "$(sim_get /__sim/state | jq -r .pushConnections)" = "$1" ]; }
connected_header() { screen_matches "^ dxtrade   SIMP1  PAPER .*   CONNECTED "; }
fault() { sim_post /__sim/fault "$1" > /dev/null || fail "cannot play the fault $1"; }
# The resting TSLA buy (200 @ 122.77) the simulator seeds.
resting='TSLA +BUY +LIMIT +200\.0 +122\.77 +-- .*WORKING'
tsla_order() { journal "SELECT DISTINCT order_id FROM orders WHERE instrument = 'TSLA' AND status = 'WORKING' AND limit_price = 122.77"; }

start_app
tm send-keys -t app c
wait_until "the paper account" 60 screen_matches "$resting"
connected_header || fail "the header after connecting"
# TSLA becomes the active symbol: the hotkeys below are priced from its quote.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid [0-9.]+  Ask [0-9.]+"
wait_until "the resting order in the journal" 30 test -n "$(tsla_order)"
order_id=$(tsla_order)

# The platform drops the push channel and refuses it for a while; the
# resting buy fills while the program is away. The program reconnects by
# itself, says one order changed while offline, and the journal holds the
# fill it never saw pushed.
fault '{"kind":"refuse","target":"push","seconds":5}'
sim_post /__sim/drop > /dev/null || fail "cannot ask the simulator to drop"
wait_until "the reconnecting header" 30 screen_matches " RECONNECTING [0-9]+ (in [0-9]+s|now) "
sim_post /__sim/quote '{"symbol":"TSLA","bid":122.10,"ask":122.50,"last":122.30}' > /dev/null \
  || fail "cannot move the TSLA quote"
n=$(request_count)
tm send-keys -t app -l '!'
wait_until "the refused hotkey while reconnecting" 30 screen_matches " Link (reconnecting|down) [0-9]+ s — entries blocked "
wait_until "the resync after the reconnect" 60 screen_has " Resynced: 1 order changed while offline "
wait_until "the connected header after the reconnect" 30 connected_header
orders_sent_since "$n" && fail "a quote-priced order went out while the link was down: $(targets_since "$n")"
filled() { [ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$order_id' AND status = 'COMPLETED'")" -ge 1 ]; }
wait_until "the offline fill in the journal" 30 filled
wait_until "the filled row on screen" 30 screen_matches 'TSLA +BUY +LIMIT +200\.0 +122\.77 .*COMPLETED'
wait_until "a push channel again" 30 push_connections_are 1

# The platform goes silent without closing (a dropped VPN): the program's
# ping goes unanswered and the header turns STALE; a quote-priced hotkey is
# refused. When the platform talks again (or the program gives up on the
# socket and reconnects), the header is CONNECTED again.
t0=$(date +%s%N)
fault '{"kind":"silent","target":"push","seconds":14}'
wait_until "the stale header" 30 screen_matches " STALE [0-9]+s "
t1=$(date +%s%N)
echo "link: silent platform -> header STALE after $(( (t1 - t0) / 1000000 )) ms (polled)"
n=$(request_count)
tm send-keys -t app -l '!'
wait_until "the refused hotkey while stale" 30 screen_matches " Link stale [0-9]+ s — entries blocked "
wait_until "the connected header after the silence" 60 connected_header
orders_sent_since "$n" && fail "a quote-priced order went out while the link was stale: $(targets_since "$n")"

# Every login expires: the push channel closes and REST answers 401. The
# program logs in again by itself and comes back on the same account.
n=$(request_count)
fault '{"kind":"expire_session"}'
wait_until "the header to leave CONNECTED" 30 screen_matches " (RECONNECTING [0-9]+|STALE [0-9]+s|DISCONNECTED) "
wait_until "the connected header after the expiry" 60 connected_header
[[ "$(targets_since "$n")" =~ POST\ /api/auth/login ]] || fail "no new login after the expiry: [$(targets_since "$n")]"
wait_until "a push channel after the expiry" 30 push_connections_are 1
screen_matches 'TSLA +BUY +LIMIT +200\.0 +122\.77 .*COMPLETED' || fail "the orders table after the new login"

# Heartbeats stop but the platform still answers pings: the link is live,
# and the header stays CONNECTED past the liveness window.
fault '{"kind":"heartbeats_off"}'
for _ in $(seq 1 30); do
  connected_header || fail "the header left CONNECTED while the platform answered pings"
  sleep 0.5
done
fault '{"kind":"heartbeats_on"}'

# q ends the program cleanly; the journal kept every state of the order.
tm send-keys -t app q
check_clean_exit 30
states=$(journal "SELECT group_concat(status, ',') FROM (SELECT DISTINCT status FROM orders WHERE order_id = '$order_id' ORDER BY version)")
[ "$states" = "WORKING,COMPLETED" ] || fail "the journal's states of the resting order: [$states]"
echo "PASS"
