#!/usr/bin/env bash
# End to end against the simulated TWS gateway, the link's faults the
# session script does not play: a gateway that goes silent without closing
# turns the header STALE (the program's reqCurrentTime probe goes
# unanswered) and blocks quote-priced hotkeys until it talks again; the
# quote farm going down (2103) is STALE until it is back (2104); after
# "restored - data lost" (1101) the program asks again for quotes,
# positions and orders; and a gateway restart during which a resting order
# fills ends with the program reconnected by itself, the resync counting
# the order, and the journal holding the fill.
set -u
BIN=${1:?usage: ibkr_link_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_link_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr debug

received_count() { sim_get /__sim/tws-received | jq length; }
# count_since N ID: how many messages with that id the gateway received after the first N.
count_since() {
  sim_get /__sim/tws-received | jq -r --argjson n "$1" --arg id "$2" '[.[$n:][] | select(.[0] == $id)] | length'
}
placed_since() { [ "$(count_since "$1" 3)" -gt 0 ]; }
tws_connections_are() { [ "$(sim_get /__sim/state | jq -r .twsConnections)" = "$1" ]; }
connected_header() { screen_matches "^ ibkr   DU1234567  PAPER .*   CONNECTED "; }
fault() { sim_post /__sim/fault "$1" > /dev/null || fail "cannot play the fault $1"; }
# The resting TSLA buy (200 @ 122.77) the simulator seeds.
resting='TSLA +BUY +LIMIT +200\.0 +122\.77 +-- .*WORKING'
tsla_order() { journal "SELECT DISTINCT order_id FROM orders WHERE instrument = 'TSLA' AND limit_price = 122.77"; }
# refused_hotkey WORD: ! is refused with the link's state named, and no order goes out.
refused_hotkey() {
  local n
  n=$(received_count)
  tm send-keys -t app -l '!'
  wait_until "the refused hotkey while $1" 30 screen_matches " Link $1 [0-9]+ s — entries blocked "
  placed_since "$n" && fail "a quote-priced order went out while the link was $1"
  return 0
}

start_app
tm send-keys -t app c
wait_until "the paper account" 60 screen_matches "$resting"
connected_header || fail "the header after connecting"
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"
wait_until "the resting order in the journal" 30 test -n "$(tsla_order)"
order_id=$(tsla_order)

# The gateway goes silent with its socket open: the probe finds it.
t0=$(date +%s%N)
fault '{"kind":"silent","target":"tws","seconds":0}'
wait_until "the stale header" 40 screen_matches " STALE [0-9]+s "
t1=$(date +%s%N)
echo "link: silent gateway -> header STALE after $(( (t1 - t0) / 1000000 )) ms (polled)"
refused_hotkey stale
fault '{"kind":"clear"}'
wait_until "the connected header after the silence" 60 connected_header

# The quote farm breaks and comes back.
fault '{"kind":"tws_notice","code":2103}'
wait_until "the stale header for the farm" 30 screen_matches " STALE [0-9]+s "
refused_hotkey stale
fault '{"kind":"tws_notice","code":2104}'
wait_until "the connected header after the farm" 30 connected_header

# 1101: TWS is back but has dropped this client's market data and
# requests; the program asks again for the quote, positions and orders.
n=$(received_count)
fault '{"kind":"tws_notice","code":1101}'
asked_again() { [ "$(count_since "$n" 1)" -gt 0 ] && [ "$(count_since "$n" 61)" -gt 0 ]; }
wait_until "the quote and positions asked for again" 30 asked_again
connected_header || fail "the header after 1101"

# The gateway restarts; the resting buy fills while it is away. The program
# reconnects by itself, counts the order as changed while offline, and the
# journal holds the fill.
fault '{"kind":"restart_gateway","seconds":5}'
wait_until "the reconnecting header" 30 screen_matches " RECONNECTING [0-9]+ (in [0-9]+s|now) "
sim_post /__sim/quote '{"symbol":"TSLA","bid":122.10,"ask":122.50,"last":122.30}' > /dev/null \
  || fail "cannot move the TSLA quote"
refused_hotkey '(reconnecting|down)'
wait_until "the resync after the restart" 60 screen_has " Resynced: 1 order changed while offline "
wait_until "the connected header after the restart" 30 connected_header
wait_until "a gateway session again" 30 tws_connections_are 1
filled() { [ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$order_id' AND status = 'FILLED'")" -ge 1 ]; }
wait_until "the offline fill in the journal" 30 filled

tm send-keys -t app q
check_clean_exit 30
echo "PASS"
