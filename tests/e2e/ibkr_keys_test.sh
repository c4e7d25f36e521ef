#!/usr/bin/env bash
# End to end against the simulated TWS gateway: the keystroke guards the
# DXtrade keys script cannot show. A delayed quote (a symbol TWS serves
# delayed data for) refuses a hotkey with its reason; on a LIVE account the
# whole-position close needs a second press of the same key, while the
# first only asks.
set -u
BIN=${1:?usage: ibkr_keys_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_keys_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr live=true debug

received_count() { sim_get /__sim/tws-received | jq length; }
placed_since() {
  [ "$(sim_get /__sim/tws-received | jq --argjson n "$1" '[.[$n:][] | select(.[0] == "3")] | length')" -gt 0 ]
}

# TWS has only delayed data for AAPL.
sim_post /__sim/tws/delayed '{"symbol":"AAPL"}' > /dev/null || fail "cannot make AAPL delayed"

start_app
tm send-keys -t app c
wait_until "the paper account" 60 screen_matches 'TSLA +BUY +LIMIT +200\.0 +122\.77'
# An AAPL order resting far from the market, entered in TWS itself.
sim_post /__sim/tws/manual-order '{"account":"DU1234567","symbol":"AAPL","side":"BUY","quantity":5,"limit":100}' \
  > /dev/null || fail "cannot place the AAPL order in TWS"
# TWS tells other clients of an order entered in TWS when they ask.
tm send-keys -t app r
wait_until "the AAPL order" 30 screen_matches 'AAPL +BUY +LIMIT +5\.0 +100\.00'

# The AAPL order row makes AAPL active: its quote arrives flagged delayed,
# and Shift+! refuses to price from it.
tm send-keys -t app Tab
for _ in 1 2 3; do
  screen_matches "^  AAPL  Bid [0-9.]+" && break
  tm send-keys -t app j
  sleep 0.3
done
wait_until "AAPL to become active" 30 screen_matches "^  AAPL  Bid [0-9.]+  Ask [0-9.]+"
n=$(received_count)
tm send-keys -t app -l '!'
wait_until "the delayed-quote refusal" 30 screen_has " AAPL quote is delayed — order not priced "
placed_since "$n" && fail "a delayed quote priced an order"

# On the LIVE account, with a TSLA position: Shift+X on the
# position first asks, then closes on the second press.
tm send-keys -t app a
wait_until "the account switcher" 30 screen_has " Switch Account "
tm send-keys -t app Down
tm send-keys -t app Enter
live_header() { screen_has " ibkr   U7654321  LIVE  (2 accounts — a:switch)   CONNECTED " && ! grep -qF " Switch Account " "$E2E_SCREEN"; }
wait_until "the live account in the header" 30 live_header
# A TSLA position on the live account, bought in TWS itself.
sim_post /__sim/tws/manual-order '{"account":"U7654321","symbol":"TSLA","side":"BUY","quantity":2}' > /dev/null \
  || fail "cannot buy TSLA in TWS"
tm send-keys -t app r
wait_until "the live TSLA position" 30 screen_matches "^│TSLA +2\.0 "
# The positions table has the focus after one Tab; its row makes TSLA active.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"
n=$(received_count)
tm send-keys -t app -l 'X'
wait_until "the LIVE close prompt" 30 screen_has " Close all 2 TSLA on LIVE U7654321? press Shift+X again "
placed_since "$n" && fail "the first Shift+X on a LIVE account sent a close"
# A second identical key within repeat_ms (100 ms) of the first is taken
# for a held key's repeat and dropped: press again as a trader would.
sleep 0.3
tm send-keys -t app -l 'X'
wait_until "the close at the gateway" 30 placed_since "$n"
placed=$(sim_get /__sim/tws-received | jq -r --argjson n "$n" '[.[$n:][] | select(.[0] == "3")][0] | join(",")')
[ "$(cut -d, -f4,17-19,24 <<<"$placed")" = "TSLA,SELL,2,LMT,U7654321" ] || fail "the LIVE close: $placed"

tm send-keys -t app q
check_clean_exit 30
echo "PASS"
