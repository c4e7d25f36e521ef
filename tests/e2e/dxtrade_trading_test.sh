#!/usr/bin/env bash
# End to end against the simulated DXtrade platform: every default hotkey
# (buy one and two at the ask, sell one and two at the bid plus 0.05, close
# half, close the position), cancelling and closing from the tables, a limit
# and a market order typed through the order form, and refresh. Each step is
# checked at the platform (the exact request) and on the screen. The session
# ends with SIGHUP: the terminal comes back and the journal keeps its rows.
set -u
BIN=${1:?usage: dxtrade_trading_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_trading_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login live=false debug

# requests_since N: the platform's recorded requests after the first N.
request_count() { sim_get /__sim/requests | jq length; }
requests_since() { sim_get /__sim/requests | jq -c --argjson n "$1" '.[$n:]'; }
# order_bodies N: the bodies of the orders placed after the first N requests,
# one per line (the pre-checks left out).
order_bodies() { requests_since "$1" | jq -r '.[] | select(.method == "POST" and .target == "/api/orders/single") | .body'; }
# without_id BODY: the payload with its random request id removed.
without_id() { jq -cS 'del(.requestId)' <<<"$1"; }
sim_order() { sim_get /__sim/state | jq -c --arg id "$1" '.orders[] | select((.orderId | tostring) == $id)'; }
sim_status() { sim_order "$1" | jq -r .status; }
sim_status_is() { [ "$(sim_status "$1")" = "$2" ]; }
sim_position() { sim_get /__sim/state | jq -r --arg s "$1" '[.positions[] | select(.accountId == "SIM-PAPER-1" and .symbol == $s) | .quantity] | add // 0'; }
sim_position_is() { [ "$(sim_position "$1")" = "$2" ]; }
# check_one_order N WANT: checks exactly one order reached the platform after the
# first N requests (with a pre-check carrying the same payload) and that it
# is WANT (the payload without its request id); sets ORDER_ID to the
# platform's id for it.
check_one_order() {
  local since=$1 want=$2 bodies body pre
  bodies=$(order_bodies "$since")
  [ "$(grep -c . <<<"$bodies")" = "1" ] || fail "orders placed at the platform:
$bodies"
  body=$bodies
  [ "$(without_id "$body")" = "$want" ] || fail "order payload
 got:  $(without_id "$body")
 want: $want"
  pre=$(requests_since "$since" | jq -r '[.[] | select(.target == "/api/prospectiveMetrics/orders/single")] | last | .body')
  [ "$pre" = "$body" ] || fail "the pre-check carried another payload: $pre"
  ORDER_ID=$(sim_get /__sim/state | jq -r --arg r "$(jq -r .requestId <<<"$body")" '.orders[] | select(.clientOrderId == $r) | .orderId')
  [ -n "$ORDER_ID" ] || fail "the platform holds no order for $body"
}

position_code() { sim_get /__sim/state | jq -r --arg s "$1" '.positions[] | select(.accountId == "SIM-PAPER-1" and .symbol == $s) | .positionKey.positionCode'; }
# check_close N CODE: exactly one position close after the first N requests,
# naming the account, the position's code and its symbol.
check_close() {
  local closes
  closes=$(requests_since "$1" | jq -r '.[] | select(.target == "/api/positions/close") | .method + " " + .body')
  [[ "$closes" =~ ^POST\ \{\"positionKey\":\{\"accountId\":\"SIM-PAPER-1\",\"positionCode\":\"$2\",\"symbol\":\"TSLA\"\},\"requestId\":\"gwt-uid-[0-9]{4}-[0-9a-f-]+\"\}$ ]] \
    || fail "position closes at the platform (code $2): [$closes]"
}

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the three orders" 30 screen_has "┌ Orders (3) "

# Tab focuses the orders; the newest row (the resting TSLA buy) makes TSLA active.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56  Last 245\.53"
grep -qF "│  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close" "$E2E_SCREEN" \
  || fail "the quote line lacks the default hotkey legend"

# Shift+@ buys two at the ask; the frozen market fills it at once.
n=$(request_count)
tm send-keys -t app -l '@'
wait_until "the buy of two" 30 screen_has "Buy TSLA ×2 @ 245.56 → {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.56,"orderSide":"BUY","orderType":"LIMIT","quantity":2,"route":"NSDQ","timeInForce":"DAY"}'
buy2=$ORDER_ID
wait_until "the filled buy of two" 30 screen_matches "TSLA +BUY +LIMIT +2\.0 +245\.56 +245\.56 .*COMPLETED"
wait_until "a position of two" 30 screen_matches "^│TSLA +2\.0 +491\.12 +245\.56"

# Shift+! buys one more: the position grows to three.
n=$(request_count)
tm send-keys -t app -l '!'
wait_until "the buy of one" 30 screen_has "Buy TSLA ×1 @ 245.56 → {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.56,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"route":"NSDQ","timeInForce":"DAY"}'
buy1=$ORDER_ID
wait_until "a position of three" 30 screen_matches "^│TSLA +3\.0 +736\.68 +245\.56"
sim_position_is TSLA 3 || fail "the platform holds $(sim_position TSLA) TSLA, not 3"

# Alt+1 and Alt+2 sell one and two at the bid plus 0.05: above the bid, they rest.
n=$(request_count)
tm send-keys -t app M-1
wait_until "the sell of one" 30 screen_has "Sell TSLA ×1 @ 245.55 → {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.55,"orderSide":"SELL","orderType":"LIMIT","quantity":-1,"route":"NSDQ","timeInForce":"DAY"}'
sell1=$ORDER_ID
n=$(request_count)
tm send-keys -t app M-2
wait_until "the sell of two" 30 screen_has "Sell TSLA ×2 @ 245.55 → {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.55,"orderSide":"SELL","orderType":"LIMIT","quantity":-2,"route":"NSDQ","timeInForce":"DAY"}'
sell2=$ORDER_ID
wait_until "both resting sells in the orders table" 30 screen_matches "TSLA +SELL +LIMIT +2\.0 +245\.55 +-- .*WORKING"
screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING" || fail "the resting sell of one is not shown"
sim_status_is "$sell1" WORKING && sim_status_is "$sell2" WORKING || fail "the sells do not rest at the platform"

# Cancel both from the orders table, each after selecting its row.
for pair in "2:$sell2" "1:$sell1"; do
  qty=${pair%%:*} id=${pair#*:}
  select_order "TSLA +SELL +LIMIT +$qty\.0 +245\.55 +-- .*WORKING"
  n=$(request_count)
  tm send-keys -t app x
  wait_until "the cancel confirmation for $id" 30 screen_has " Cancelling $id "
  cancels=$(requests_since "$n" | jq -r '[.[] | select(.method == "DELETE") | .target] | join(",")')
  [ "$cancels" = "/api/orders/cancel?accountId=SIM-PAPER-1&orderChainId=$id" ] || fail "cancel requests: [$cancels]"
  wait_until "the platform to cancel $id" 30 sim_status_is "$id" CANCELED
  wait_until "the cancelled sell of $qty on screen" 30 screen_matches "TSLA +SELL +LIMIT +$qty\.0 +245\.55 +-- .*CANCELED"
done

# Shift+C sells half of the three at the bid, without offset, in whole
# shares (one); it fills.
n=$(request_count)
tm send-keys -t app -l 'C'
wait_until "the close-half confirmation" 30 screen_has "Close ½ TSLA ×1 @ 245.50 → {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-1,"route":"NSDQ","timeInForce":"DAY"}'
half=$ORDER_ID
wait_until "the platform to fill the half close" 30 sim_status_is "$half" COMPLETED
wait_until "a position of two" 30 screen_matches "^│TSLA +2\.0 "

# Shift+X closes the whole position: the platform gets the position key.
code=$(position_code TSLA)
n=$(request_count)
tm send-keys -t app -l 'X'
wait_until "the close confirmation" 30 screen_has " Closing TSLA "
check_close "$n" "$code"
wait_until "the platform to close the position" 30 sim_position_is TSLA 0
wait_until "the positions table to empty" 30 screen_has "┌ Positions (0) "
wait_until "the closing sell in the orders table" 30 screen_matches "TSLA +SELL +MARKET +2\.0 +-- +245\.50 .*COMPLETED"

# Close from the positions table: buy one, Tab to the positions, x.
tm send-keys -t app -l '!'
wait_until "a new position of one" 30 screen_matches "^│TSLA +1\.0 +245\.56"
tm send-keys -t app Tab
# The title adds up the open P&L from the live quote: the last trade 245.53
# against a cost of 245.56, and the row shows the same.
wait_until "the positions table focused" 30 screen_has "┌ Positions (1) · P&L -0.03 — Tab:switch "
screen_matches "^│TSLA +1\.0 +245\.56 +245\.56 +-0\.03 +x:close " || fail "the position's open P&L"
code=$(position_code TSLA)
n=$(request_count)
tm send-keys -t app x
wait_until "the close from the table" 30 screen_has " Closing TSLA "
check_close "$n" "$code"
wait_until "the platform to close the position again" 30 sim_position_is TSLA 0
wait_until "the positions table to empty again" 30 screen_has "┌ Positions (0) — Tab:switch "

# The order form, a limit buy: b opens it on TSLA with the ask as price; the
# quantity and a new price are typed.
tm send-keys -t app Tab
wait_until "the orders focused" 30 screen_matches "┌ Orders \([0-9]+\) — Tab:switch "
tm send-keys -t app b
wait_until "the order form" 30 screen_has " Order Entry "
wait_until "the pre-filled form" 30 screen_matches "Symbol TSLA +Qty ▌ +Price 245\.56 "
tm send-keys -t app -l '3'
tm send-keys -t app Tab
wait_until "the price field" 30 screen_has "Price 245.56▌"
# An emptied price is filled from the quote again at once, so the last digit
# standing is kept and the rest typed after it.
for _ in 1 2 3 4 5; do tm send-keys -t app BSpace; done
wait_until "the shortened price" 30 screen_has "Price 2▌"
tm send-keys -t app -l '40.10'
wait_until "the typed price" 30 screen_has "Price 240.10▌"
n=$(request_count)
tm send-keys -t app Enter
wait_until "the form's answer" 30 screen_has "  Sent: {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":240.1,"orderSide":"BUY","orderType":"LIMIT","quantity":3,"route":"NSDQ","timeInForce":"DAY"}'
form_limit=$ORDER_ID
grep -qF "Sent: {\"orderId\":$form_limit," "$E2E_SCREEN" || fail "the form names another order than $form_limit"
tm send-keys -t app Escape
wait_until "the form to close" 30 screen_lacks " Order Entry "
wait_until "the resting form buy" 30 screen_matches "TSLA +BUY +LIMIT +3\.0 +240\.10 +-- .*WORKING"

# A market sell typed whole: s, Tab round to the symbol, aapl, quantity 5, Space on Type.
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
# The price opened with the form (TSLA's bid) stays; a market order ignores it.
wait_until "the typed quantity" 30 screen_matches "Symbol AAPL +Qty 5 +Price 245\.50 "
n=$(request_count)
tm send-keys -t app Enter
wait_until "the market order's answer" 30 screen_has "  Sent: {\"orderId\":"
check_one_order "$n" '{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-5,"route":"NSDQ","timeInForce":"DAY"}'
market=$ORDER_ID
tm send-keys -t app Escape
wait_until "the form to close" 30 screen_lacks " Order Entry "
wait_until "the filled market sell" 30 screen_matches "AAPL +SELL +MARKET +5\.0 +-- +189\.98 .*COMPLETED"
wait_until "the short AAPL position" 30 screen_matches "^│AAPL +-5\.0 "

# r refreshes: the platform is asked for today's order history.
n=$(request_count)
tm send-keys -t app r
wait_until "the refresh" 30 screen_has " Refreshed "
history=$(requests_since "$n" | jq -r '[.[] | select(.target | startswith("/api/orders/historyToOrders"))] | map(.method + " " + .target) | join(",")')
[[ "$history" =~ ^POST\ /api/orders/historyToOrders\?from=([0-9]+)\&to=([0-9]+)$ ]] || fail "history requests: [$history]"
from=${BASH_REMATCH[1]} to=${BASH_REMATCH[2]} now=$(($(date +%s) * 1000 + 1000))
[ "$to" -le "$now" ] && [ "$to" -gt $((now - 600000)) ] || fail "history ends at $to, now is $now"
[ "$from" -lt "$to" ] && [ "$from" -ge $((to - 86400000)) ] || fail "history starts at $from for an end at $to"
grep -qE "TSLA +BUY +LIMIT +3\.0 +240\.10 +-- .*WORKING" "$E2E_SCREEN" || fail "the refresh lost the resting buy"
grep -qF "┌ Orders (13) " "$E2E_SCREEN" || fail "the orders table does not count 13 orders after the refresh"

# The journal has every order of the session by now.
journal_complete() {
  [ "$(journal "SELECT count(DISTINCT order_id) FROM orders")" = "13" ] \
    && [ "$(journal "SELECT status FROM orders WHERE order_id = '$market' ORDER BY version DESC LIMIT 1")" = "COMPLETED" ]
}
wait_until "the journal to hold all thirteen orders" 30 journal_complete
before=$(journal "SELECT count(*) FROM orders")

# SIGHUP (the terminal window closed): the program leaves promptly, restores
# the terminal and keeps every journal row.
kill -HUP "$(app_pid)" || fail "cannot signal the program"
check_clean_exit 20
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after SIGHUP"
[ "$(journal "SELECT count(*) FROM orders")" -ge "$before" ] || fail "journal rows lost at SIGHUP"
[ "$(journal "SELECT instrument, side, order_type, status, filled_quantity, average_price FROM orders WHERE order_id = '$market' ORDER BY version DESC LIMIT 1")" \
  = "AAPL|SELL|MARKET|COMPLETED|5.0|189.98" ] || fail "the market sell's journal row after SIGHUP"
for id in "$buy2" "$buy1" "$half" "$form_limit"; do
  [ "$(journal "SELECT count(*) FROM orders WHERE order_id = '$id'")" -ge 1 ] || fail "order $id missing from the journal"
done
echo "PASS"
