#!/usr/bin/env bash
# End to end against the simulated DXtrade platform: every keystroke does
# what the trader sees, once. A crossed quote refuses a hotkey with its
# reason; ten presses of a hotkey in one burst send one order; a bracketed
# paste of "!!!" sends none; an order update that moves the rows between
# selecting an order and pressing x does not change which order is
# cancelled; close half of three shares sells one; cancel all asks first and
# then cancels only the current account's working orders.
set -u
BIN=${1:?usage: keys_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: keys_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login live=false debug

request_count() { sim_get /__sim/requests | jq length; }
requests_since() { sim_get /__sim/requests | jq -c --argjson n "$1" '.[$n:]'; }
orders_since() { requests_since "$1" | jq '[.[] | select(.method == "POST" and .target == "/api/orders/single")] | length'; }
cancels_since() { requests_since "$1" | jq -r '[.[] | select(.method == "DELETE") | .target] | join(",")'; }
# push_quote BID ASK: a QUOTE message for TSLA straight onto the push channel
# (the simulator's own market never crosses).
push_quote() {
  local msg="{\"accountId\":null,\"body\":[{\"symbol\":\"TSLA\",\"bid\":$1,\"ask\":$2,\"markPrice\":245.53,\"date\":1700000000000}],\"type\":\"QUOTE\"}"
  sim_post /__sim/push "${#msg}|$msg" > /dev/null
}

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the three orders" 30 screen_has "┌ Orders (3) "
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"

# A crossed quote on screen: Shift+! refuses with the reason, nothing is sent.
n=$(request_count)
push_quote 245.70 245.60
wait_until "the crossed quote on screen" 30 screen_matches "^  TSLA  Bid 245\.70  Ask 245\.60"
tm send-keys -t app -l '!'
wait_until "the crossed-quote refusal" 30 screen_has " TSLA quote crossed (bid 245.70 > ask 245.60) — order not priced "
[ "$(orders_since "$n")" = "0" ] || fail "a crossed quote sent an order"
# A zero ask refuses a buy the same way.
push_quote 245.50 0
wait_until "the zero ask refusal" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 0\.00"
tm send-keys -t app -l '@'
wait_until "the zero-ask refusal" 30 screen_has " TSLA ask is 0.00 — not a price "
[ "$(orders_since "$n")" = "0" ] || fail "a zero ask sent an order"
push_quote 245.50 245.56
wait_until "the sane quote back" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"

# Ten presses in one burst (a held key, type-ahead): one order.
n=$(request_count)
tm send-keys -t app -l '!!!!!!!!!!'
wait_until "the buy of one" 30 screen_has "Buy TSLA ×1 @ 245.56 → {\"orderId\":"
sleep 1  # let any further order show up at the platform
[ "$(orders_since "$n")" = "1" ] || fail "a burst of ten sent $(orders_since "$n") orders"

# A bracketed paste of "!!!": no order, and the status says why.
n=$(request_count)
tm set-buffer -b keys '!!!'
tm paste-buffer -p -b keys -t app
wait_until "the paste refusal" 30 screen_has " Pasted text ignored — paste into a field of the order form "
[ "$(orders_since "$n")" = "0" ] || fail "a paste sent $(orders_since "$n") orders"

# x by identity: select the resting sell, then a buy arrives on top of the
# table and moves every row down before x is pressed.
n=$(request_count)
tm send-keys -t app M-1
wait_until "the resting sell" 30 screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING"
body=$(requests_since "$n" | jq -r '.[] | select(.target == "/api/orders/single") | .body')
sell=$(sim_get /__sim/state | jq -r --arg r "$(jq -r .requestId <<<"$body")" '.orders[] | select(.clientOrderId == $r) | .orderId')
[ -n "$sell" ] || fail "the platform holds no resting sell for $body"
select_order "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING"
before=$(selected_order_line)
# Order times are whole seconds: a buy in the sell's own second may sort below
# it. Wait for the next second so the buy is newer and lands on top.
sleep 1.1
tm send-keys -t app -l '@'
wait_until "the buy of two" 30 screen_has "Buy TSLA ×2 @ 245.56 → {\"orderId\":"
moved() { [ "$(selected_order_line)" != "$before" ]; }
wait_until "the selected sell to move down a row" 30 moved
selected_order | cut -f2- | grep -qE "TSLA +SELL +LIMIT +1\.0 +245\.55" || fail "the selection left the sell: $(selected_order)"
n=$(request_count)
tm send-keys -t app x
wait_until "the cancel of the selected sell" 30 screen_has " Cancelling $sell "
[ "$(cancels_since "$n")" = "/api/orders/cancel?accountId=SIM-PAPER-1&orderChainId=$sell" ] \
  || fail "cancel requests: [$(cancels_since "$n")]"

# Close half of three shares sells one, never a fraction.
wait_until "a position of three" 30 screen_matches "^│TSLA +3\.0 "
n=$(request_count)
tm send-keys -t app -l 'C'
wait_until "the close-half status" 30 screen_has "Close ½ TSLA ×1 @ 245.50 → {\"orderId\":"
requests_since "$n" | jq -r '.[] | select(.target == "/api/orders/single") | .body' | grep -q '"quantity":-1,' \
  || fail "close half sent: $(requests_since "$n")"

# Cancel all: the first K only asks; the second cancels the account's one
# working order (a resting sell placed for it).
tm send-keys -t app M-2
wait_until "the resting sell of two" 30 screen_matches "TSLA +SELL +LIMIT +2\.0 +245\.55 +-- .*WORKING"
n=$(request_count)
tm send-keys -t app K
wait_until "the cancel-all question" 30 screen_matches " Cancel [0-9]+ working orders? on SIM-PAPER-1\? press again "
[ -z "$(cancels_since "$n")" ] || fail "the first K cancelled: $(cancels_since "$n")"
# A second K within repeat_ms (100 ms) would be a held key's repeat.
sleep 0.3
tm send-keys -t app K
wait_until "the cancel-all answer" 30 screen_matches " Cancelling [0-9]+ orders on SIM-PAPER-1 "
for target in $(cancels_since "$n" | tr , ' '); do
  [[ "$target" == "/api/orders/cancel?accountId=SIM-PAPER-1&"* ]] || fail "a cancel outside the account: $target"
done
[ -n "$(cancels_since "$n")" ] || fail "cancel all sent no cancel"

tm send-keys -t app q
check_clean_exit
