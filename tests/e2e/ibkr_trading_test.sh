#!/usr/bin/env bash
# End to end against the simulated TWS gateway: every default hotkey (buy one
# and two at the ask, sell one and two at the bid plus 0.05, close half, and
# close the position, refused without live data), cancelling from the
# orders table, the positions table's close, a limit and a market order typed
# through the order form, and refresh. Each step is checked at the gateway
# (the placeOrder and cancelOrder fields) and on the screen. The session ends
# with SIGHUP: the terminal comes back and the journal keeps its rows.
set -u
BIN=${1:?usage: ibkr_trading_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_trading_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr login live=false debug

# The gateway's record: one JSON array of fields per message received.
received_count() { sim_get /__sim/tws-received | jq length; }
# messages_since N ID: the messages with that id after the first N, one
# comma-joined line each.
messages_since() {
  sim_get /__sim/tws-received | jq -r --argjson n "$1" --arg id "$2" '.[$n:][] | select(.[0] == $id) | join(",")'
}
# check_one_order N WANT: exactly one placeOrder after the first N messages,
# whose side, size, type, limit, tif and account read WANT; sets ORDER_ID
# to its order id.
check_one_order() {
  local placed fields
  # The status line comes as soon as placeOrder is written, perhaps before
  # the gateway has read it.
  wait_until "a placeOrder at the gateway" 30 placed_since "$1"
  placed=$(messages_since "$1" 3)
  [ "$(grep -c . <<<"$placed")" = "1" ] || fail "placeOrder messages at the gateway:
$placed"
  fields=$(cut -d, -f4-6,10,12,17-24 <<<"$placed")
  [ "$fields" = "$2" ] || fail "placeOrder fields
 got:  $fields
 want: $2"
  ORDER_ID=$(cut -d, -f2 <<<"$placed")
}
sim_status() { sim_get /__sim/state | jq -r --arg id "$1" '.orders[] | select((.twsOrderId | tostring) == $id) | .status'; }
sim_status_is() { [ "$(sim_status "$1")" = "$2" ]; }

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the open order" 30 screen_matches "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- .*WORKING"

tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56  Last 245\.53"
grep -qF "│  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close" "$E2E_SCREEN" \
  || fail "the quote line lacks the default hotkey legend"

# Shift+@ and Shift+! buy two and one at the ask; both fill at once.
n=$(received_count)
tm send-keys -t app -l '@'
wait_until "the buy of two" 30 screen_matches "Buy TSLA ×2 @ 245\.56 → Order [0-9]+ submitted"
check_one_order "$n" "TSLA,STK,,SMART,USD,BUY,2,LMT,245.56,,DAY,,DU1234567"
buy2=$ORDER_ID
grep -qF "Buy TSLA ×2 @ 245.56 → Order $buy2 submitted" "$E2E_SCREEN" || fail "the status names another order than $buy2"
wait_until "the filled buy of two" 30 screen_matches "TSLA +BUY +LIMIT +2\.0 +245\.56 +245\.56 .*FILLED"
n=$(received_count)
tm send-keys -t app -l '!'
wait_until "the buy of one" 30 screen_has "Buy TSLA ×1 @ 245.56 → Order "
check_one_order "$n" "TSLA,STK,,SMART,USD,BUY,1,LMT,245.56,,DAY,,DU1234567"
buy1=$ORDER_ID
wait_until "the filled buy of one" 30 screen_matches "TSLA +BUY +LIMIT +1\.0 +245\.56 +245\.56 .*FILLED"

# r refreshes: TWS is asked for the positions and every open order, and the
# position of three is on screen.
n=$(received_count)
tm send-keys -t app r
wait_until "the refresh" 30 screen_has " Refreshed "
[ -n "$(messages_since "$n" 61)" ] || fail "the refresh sent no reqPositions"
[ -n "$(messages_since "$n" 16)" ] || fail "the refresh sent no reqAllOpenOrders"
wait_until "a position of three" 30 screen_matches "^│TSLA +3\.0 "

# Alt+1 and Alt+2 sell one and two at the bid plus 0.05: above the bid, they rest.
n=$(received_count)
tm send-keys -t app M-1
wait_until "the sell of one" 30 screen_has "Sell TSLA ×1 @ 245.55 → Order "
check_one_order "$n" "TSLA,STK,,SMART,USD,SELL,1,LMT,245.55,,DAY,,DU1234567"
sell1=$ORDER_ID
n=$(received_count)
tm send-keys -t app M-2
wait_until "the sell of two" 30 screen_has "Sell TSLA ×2 @ 245.55 → Order "
check_one_order "$n" "TSLA,STK,,SMART,USD,SELL,2,LMT,245.55,,DAY,,DU1234567"
sell2=$ORDER_ID
wait_until "both resting sells" 30 screen_matches "TSLA +SELL +LIMIT +2\.0 +245\.55 +-- .*WORKING"
screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING" || fail "the resting sell of one is not shown"

# Cancel both from the orders table, each after selecting its row.
for pair in "2:$sell2" "1:$sell1"; do
  qty=${pair%%:*} id=${pair#*:}
  select_order "TSLA +SELL +LIMIT +$qty\.0 +245\.55 +-- .*WORKING"
  n=$(received_count)
  tm send-keys -t app x
  wait_until "the cancel confirmation for $id" 30 screen_has " Order $id cancelled "
  cancels=$(messages_since "$n" 4 | cut -d, -f1-3 | paste -sd' ')
  [ "$cancels" = "4,1,$id" ] || fail "cancelOrder messages: [$cancels]"
  wait_until "the gateway to cancel $id" 30 sim_status_is "$id" CANCELED
  wait_until "the cancelled sell of $qty on screen" 30 screen_matches "TSLA +SELL +LIMIT +$qty\.0 +245\.55 +-- .*CANCELLED"
done

# Shift+C sells half of the three at the bid, in whole shares (one); it fills.
n=$(received_count)
tm send-keys -t app -l 'C'
wait_until "the close-half confirmation" 30 screen_has "Close ½ TSLA ×1 @ 245.50 → Order "
check_one_order "$n" "TSLA,STK,,SMART,USD,SELL,1,LMT,245.5,,DAY,,DU1234567"
half=$ORDER_ID
wait_until "the filled half close" 30 screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.50 +245\.50 .*FILLED"
tm send-keys -t app r
wait_until "a position of two" 30 screen_matches "^│TSLA +2\.0 "

# Shift+X closes on the position's own contract at a fresh quote for that
# contract; the gateway now has no live data for TSLA, and a quote it cannot
# serve live prices no close: the refusal says so and nothing is sent.
sim_post /__sim/tws/delayed '{"symbol":"TSLA"}' > /dev/null || fail "cannot take TSLA's live data away"
n=$(received_count)
tm send-keys -t app -l 'X'
wait_until "the close refusal" 30 screen_has " Close error: config error: No quote for TSLA: TWS error 354: "
# x on the positions table gives the same refusal (c first puts another
# message on the status line, so the refusal is seen anew).
tm send-keys -t app Tab
# The streaming line stays live; only a fresh request is refused: two
# shares at 245.56 against the last trade 245.53.
wait_until "the positions focused" 30 screen_has "┌ Positions (1) · P&L -0.06 — Tab:switch "
tm send-keys -t app c
wait_until "the already-connected message" 30 screen_has " Already connected — press d to disconnect "
tm send-keys -t app x
wait_until "the table's close refusal" 30 screen_has " Close error: config error: No quote for TSLA: TWS error 354: "
[ -z "$(messages_since "$n" 3)" ] || fail "a close sent an order to TWS: $(messages_since "$n" 3)"
sim_post /__sim/tws/delayed '{"symbol":"TSLA","delayed":false}' > /dev/null || fail "cannot give TSLA its live data back"

# The order form, a limit buy: b opens it on TSLA with the ask as price; the
# quantity and a new price are typed (an emptied price is filled from the
# quote again at once, so the last digit standing is kept).
tm send-keys -t app Tab
wait_until "the orders focused" 30 screen_matches "┌ Orders \([0-9]+\) — Tab:switch "
tm send-keys -t app b
wait_until "the order form" 30 screen_has " Order Entry "
wait_until "the pre-filled form" 30 screen_matches "Symbol TSLA +Qty ▌ +Price 245\.56 "
tm send-keys -t app -l '3'
tm send-keys -t app Tab
wait_until "the price field" 30 screen_has "Price 245.56▌"
for _ in 1 2 3 4 5; do tm send-keys -t app BSpace; done
wait_until "the shortened price" 30 screen_has "Price 2▌"
tm send-keys -t app -l '40.10'
wait_until "the typed price" 30 screen_has "Price 240.10▌"
n=$(received_count)
tm send-keys -t app Enter
wait_until "the form's answer" 30 screen_matches "  Sent: Order [0-9]+ submitted"
check_one_order "$n" "TSLA,STK,,SMART,USD,BUY,3,LMT,240.1,,DAY,,DU1234567"
form_limit=$ORDER_ID
grep -qF "Sent: Order $form_limit submitted" "$E2E_SCREEN" || fail "the form names another order than $form_limit"
tm send-keys -t app Escape
wait_until "the form to close" 30 screen_lacks " Order Entry "
wait_until "the resting form buy" 30 screen_matches "TSLA +BUY +LIMIT +3\.0 +240\.10 +-- .*WORKING"

# A market sell typed whole: s, Tab round to the symbol, aapl, quantity 5,
# Space on Type. The price opened with the form stays; a market order ignores it.
tm send-keys -t app s
wait_until "the sell form" 30 screen_has " Order Entry "
for _ in 1 2 3 4 5; do tm send-keys -t app Tab; done
wait_until "the symbol field" 30 screen_has "Symbol TSLA▌"
for _ in 1 2 3 4; do tm send-keys -t app BSpace; done
tm send-keys -t app -l 'aapl'
wait_until "the typed symbol" 30 screen_has "Symbol AAPL▌"
tm send-keys -t app Tab
wait_until "the AAPL quote in the form" 30 screen_matches "Bid 189\.98 +Ask 190\.02 +Last 190\.00"
tm send-keys -t app -l '5'
for _ in 1 2 3; do tm send-keys -t app Tab; done
tm send-keys -t app Space
wait_until "the typed quantity" 30 screen_matches "Symbol AAPL +Qty 5 +Price 245\.50 "
n=$(received_count)
tm send-keys -t app Enter
wait_until "the market order's answer" 30 screen_matches "  Sent: Order [0-9]+ submitted"
check_one_order "$n" "AAPL,STK,,SMART,USD,SELL,5,MKT,,,DAY,,DU1234567"
market=$ORDER_ID
tm send-keys -t app Escape
wait_until "the form to close" 30 screen_lacks " Order Entry "
# TWS reports a market order's limit as 0, which the table shows as it is.
wait_until "the filled market sell" 30 screen_matches "AAPL +SELL +MARKET +5\.0 +0\.00 +189\.98 .*FILLED"

# The journal has the filled versions by now.
journal_complete() {
  [ "$(journal "SELECT instrument, side, order_type, quantity, average_price FROM orders WHERE order_id = '$market' AND status = 'FILLED' LIMIT 1")" \
    = "AAPL|SELL|MARKET|5.0|189.98" ] \
    && [ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$half' AND status = 'FILLED'")" -ge 1 ]
}
wait_until "the journal to hold the fills" 30 journal_complete
before=$(journal "SELECT count(*) FROM orders")

# SIGHUP (the terminal window closed): the program leaves promptly, restores
# the terminal and keeps every journal row.
kill -HUP "$(app_pid)" || fail "cannot signal the program"
check_clean_exit 20
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after SIGHUP"
[ "$(journal "SELECT count(*) FROM orders")" -ge "$before" ] || fail "journal rows lost at SIGHUP"
for id in "$buy2" "$buy1" "$sell1" "$sell2" "$half" "$form_limit" "$market"; do
  [ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$id'")" -ge 1 ] || fail "order $id missing from the journal"
done
[ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$sell2' AND status = 'CANCELLED'")" -ge 1 ] \
  || fail "the cancelled sell's journal row"
echo "PASS"
