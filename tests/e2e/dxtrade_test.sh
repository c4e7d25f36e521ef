#!/usr/bin/env bash
# End to end against the simulated DXtrade platform: the real quorell-tui in
# tmux connects, shows the account and its orders, places a limit buy with
# the default Shift+! hotkey, and the order reaches the platform, the orders
# table and the journal; then q leaves cleanly.
set -u
BIN=${1:?usage: dxtrade_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

# The credentials sit in the file once; the program moves them to the keyring.
write_config dxtrade login live=false

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "

# The paper account, its metrics and the three pre-filled orders, newest first.
wait_until "the three orders" 30 screen_has "┌ Orders (3) "
for text in " dxtrade   SIMP1  PAPER  (2 accounts — a:switch)" "Equity 100000.00" \
  "┌ Positions (0) " "Connected to dxtrade"; do
  grep -qF -- "$text" "$E2E_SCREEN" || fail "connected screen lacks: $text"
done
rows=$(grep -oE '(TSLA|MSFT|AAPL) +(BUY|SELL) +LIMIT +[0-9.]+ +[0-9.]+ .*(WORKING|CANCELED|COMPLETED)' "$E2E_SCREEN" \
  | awk '{ print $1, $2, $NF }' | paste -sd, -)
[ "$rows" = "TSLA BUY WORKING,MSFT SELL CANCELED,AAPL BUY COMPLETED" ] || fail "orders table rows: [$rows]"

# The account switcher lists both accounts and refuses the live one.
tm send-keys -t app a
wait_until "the account switcher" 30 screen_has " Switch Account "
for text in "● SIM-PAPER-1 · SIMP1 · PAPER" "  SIM-LIVE-1 · SIML1 · LIVE"; do
  grep -qF -- "$text" "$E2E_SCREEN" || fail "account switcher lacks: $text"
done
tm send-keys -t app Down
tm send-keys -t app Enter
wait_until "the live account refusal" 30 screen_has "Blocked: SIM-LIVE-1 is a live account (enable allow_live to trade live)"
tm send-keys -t app Escape
switcher_closed() { capture && ! grep -qF " Switch Account " "$E2E_SCREEN"; }
wait_until "the switcher to close" 30 switcher_closed
grep -qF " dxtrade   SIMP1  PAPER " "$E2E_SCREEN" || fail "the header left the paper account"

# Tab focuses the orders and selects the newest row: TSLA becomes active.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56  Last 245\.53"

# Shift+! buys one share at the ask.
tm send-keys -t app -l '!'
wait_until "the buy confirmation" 30 screen_has "Buy TSLA ×1 @ 245.56 → {\"orderId\":"

sim_get /__sim/requests > "$E2E_WORK/requests.json" || fail "cannot read the simulator's requests"
targets=$(jq -r '[.[] | select(.method == "POST") | .target | select(test("orders/single"))] | join(",")' "$E2E_WORK/requests.json")
[ "$targets" = "/api/prospectiveMetrics/orders/single,/api/orders/single" ] \
  || fail "order requests at the platform: [$targets]"
body=$(jq -r '[.[] | select(.target == "/api/orders/single")][0].body' "$E2E_WORK/requests.json")
request_id=$(jq -r .requestId <<<"$body")
[[ "$request_id" =~ ^gwt-uid-[1-9][0-9]{3}-[0-9a-f-]+$ ]] || fail "request id [$request_id]"
want='{"accountId":"SIM-PAPER-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":245.56,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"'"$request_id"'","route":"NSDQ","timeInForce":"DAY"}'
[ "$body" = "$want" ] || fail "order payload
 got:  $body
 want: $want"
pre=$(jq -r '[.[] | select(.target == "/api/prospectiveMetrics/orders/single")][0].body' "$E2E_WORK/requests.json")
[ "$pre" = "$body" ] || fail "the pre-check carried another payload: $pre"

# The platform took it under that request id; it fills at once (frozen market).
order_id=$(sim_get /__sim/state | jq -r --arg r "$request_id" '.orders[] | select(.clientOrderId == $r) | .orderId')
[ -n "$order_id" ] || fail "the simulator holds no order with request id $request_id"
grep -qF "Buy TSLA ×1 @ 245.56 → {\"orderId\":$order_id," "$E2E_SCREEN" || fail "the status line names another order than $order_id"

wait_until "the filled order in the orders table" 30 screen_matches "TSLA +BUY +LIMIT +1\.0 +245\.56 +245\.56 +COMPLETED"
wait_until "the new position" 30 screen_matches "^│TSLA +1\.0 +245\.56 +245\.56"
grep -qF "┌ Orders (4) " "$E2E_SCREEN" || fail "the orders table does not count 4 orders"

# The journal holds the filled version of the new order.
journal_final() {
  [ "$(journal "SELECT account_id, instrument, side, order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif FROM orders WHERE order_id = '$order_id' AND version = 2")" \
    = "SIM-PAPER-1|TSLA|BUY|LIMIT|COMPLETED|1|1.0|245.56|245.56|1.0|DAY" ]
}
wait_until "the filled order in the journal" 30 journal_final
[ "$(journal "SELECT json_extract(raw_json, '\$.clientOrderId') FROM orders WHERE order_id = '$order_id' AND version = 2")" = "$request_id" ] \
  || fail "the journal's raw_json lacks the request id"

# The selection follows the resting TSLA buy although the new order sorted
# above it, so x cancels that order at the platform.
resting=$(sim_get /__sim/state | jq -r '.orders[] | select(.clientOrderId == "prefill-2" and .account == "SIM-PAPER-1") | .orderId')
[ -n "$resting" ] || fail "the simulator lost the resting pre-filled order"
tm send-keys -t app x
wait_until "the cancel confirmation" 30 screen_has " Cancelling $resting "
sim_cancelled() {
  [ "$(sim_get /__sim/state | jq -r --arg id "$resting" '.orders[] | select((.orderId | tostring) == $id) | .status')" = "CANCELED" ]
}
wait_until "the platform to cancel order $resting" 30 sim_cancelled
wait_until "the cancelled order in the orders table" 30 screen_matches "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- +CANCELED"
# k moves up to the newest row, the filled buy: cancelling it is refused.
tm send-keys -t app k
tm send-keys -t app x
wait_until "the refusal to cancel a filled order" 30 screen_has " Order already COMPLETED "
journal_cancelled() {
  [ "$(journal "SELECT status, final_status FROM orders WHERE order_id = '$resting' ORDER BY version DESC LIMIT 1")" = "CANCELED|1" ]
}
wait_until "the cancelled order in the journal" 30 journal_cancelled

# q leaves: status 0, terminal restored; the journal stays readable.
tm send-keys -t app q
check_clean_exit
[ "$(journal "SELECT final_status FROM orders WHERE order_id = '$order_id' AND version = 2")" = "1" ] || fail "journal after exit"
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after exit"
echo "PASS"
