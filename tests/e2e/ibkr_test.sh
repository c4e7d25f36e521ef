#!/usr/bin/env bash
# End to end against the simulated TWS gateway: the real quorell-tui in tmux
# connects over the TWS socket protocol, shows the paper account and its open
# orders, places a limit buy with the default Shift+! hotkey, and the order
# reaches the gateway, the orders table and the journal; then q leaves cleanly.
set -u
BIN=${1:?usage: ibkr_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

# The control API lives on the HTTP port, so both servers start.
start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr login live=false

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "

# The paper account; TWS reports only the open order of the three pre-filled.
wait_until "the open order" 30 screen_matches "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- +WORKING"
for text in " ibkr   DU1234567  PAPER  (2 accounts — a:switch)" "Equity 100000.00" \
  "┌ Orders (1) " "┌ Positions (0) " "Connected to ibkr"; do
  grep -qF -- "$text" "$E2E_SCREEN" || fail "connected screen lacks: $text"
done

# Tab focuses the orders and selects the open order: TSLA becomes active.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56  Last 245\.53"

# Shift+! buys one share at the ask.
tm send-keys -t app -l '!'
wait_until "the buy confirmation" 30 screen_has "Buy TSLA ×1 @ 245.56 → Order "
order_id=$(grep -oE 'Buy TSLA ×1 @ 245\.56 → Order [0-9]+ submitted' "$E2E_SCREEN" | grep -oE '[0-9]+ submitted' | cut -d' ' -f1)
[ -n "$order_id" ] || fail "the status line names no order id"

# Exactly one placeOrder reached the gateway: that id, contract, side, size,
# limit type at the ask, DAY, the paper account.
wait_until "the placeOrder at the gateway" 30 placed_since 0
sim_get /__sim/tws-received > "$E2E_WORK/received.json" || fail "cannot read the gateway's records"
placed=$(jq -r '[.[] | select(.[0] == "3")] | length' "$E2E_WORK/received.json")
[ "$placed" = "1" ] || fail "$placed placeOrder messages at the gateway"
head=$(jq -r '.[] | select(.[0] == "3") | .[0:24] | join(",")' "$E2E_WORK/received.json")
want="3,$order_id,0,TSLA,STK,,0.0,,,SMART,,USD,,,,,BUY,1,LMT,245.56,,DAY,,DU1234567"
[ "$head" = "$want" ] || fail "placeOrder fields
 got:  $head
 want: $want"

# The gateway fills it at once (frozen market); the table and journal follow.
wait_until "the filled order in the orders table" 30 screen_matches "TSLA +BUY +LIMIT +1\.0 +245\.56 +245\.56 +FILLED"
grep -qF "┌ Orders (2) " "$E2E_SCREEN" || fail "the orders table does not count 2 orders"
journal_filled() {
  [ "$(journal "SELECT account_id, instrument, side, order_type, quantity, limit_price, average_price, filled_quantity, tif FROM orders WHERE order_id = '$order_id' AND status = 'FILLED' LIMIT 1")" \
    = "DU1234567|TSLA|BUY|LIMIT|1.0|245.56|245.56|1.0|DAY" ]
}
wait_until "the filled order in the journal" 30 journal_filled

# Alt+1 sells one share at the bid plus 0.05: above the bid, so it rests.
tm send-keys -t app M-1
wait_until "the sell confirmation" 30 screen_has "Sell TSLA ×1 @ 245.55 → Order "
sold_too() { [ "$(sim_get /__sim/tws-received | jq '[.[] | select(.[0] == "3")] | length')" = "2" ]; }
wait_until "the second placeOrder at the gateway" 30 sold_too
sim_get /__sim/tws-received > "$E2E_WORK/received.json" || fail "cannot read the gateway's records"
sell=$(jq -r '[.[] | select(.[0] == "3")][1] | .[16:22] | join(",")' "$E2E_WORK/received.json")
[ "$sell" = "SELL,1,LMT,245.55,,DAY" ] || fail "sell placeOrder fields [$sell]"
wait_until "the resting sell in the orders table" 30 screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*(WORKING|SUBMITTED)"

# The gateway drops the connection: the program keeps its last screen, stays
# responsive, reconnects by itself (the reconnect brings the bought position)
# and still quits cleanly.
wait_until "the account metrics after the fill" 30 screen_has "Equity 99999.97"
sim_post /__sim/drop > /dev/null || fail "cannot ask the simulator to drop"
wait_until "the automatic reconnect" 60 screen_matches " Resynced: [0-9]+ orders? changed while offline "
tm send-keys -t app Tab
# The open P&L comes back with the first quote of the new connection: the
# last trade 245.53 against the bought 245.56.
wait_until "the focus to move back to the positions" 30 screen_has "┌ Positions (1) · P&L -0.03 — Tab:switch "
kill -0 "$(cat "$E2E_WORK/app/pid")" 2>/dev/null || fail "the program ended when the gateway dropped it"
for text in "Equity 99999.97" "TSLA  Bid 245.50  Ask 245.56"; do
  grep -qF -- "$text" "$E2E_SCREEN" || fail "the screen lost after the drop: $text"
done
grep -qE "TSLA +BUY +LIMIT +1\.0 +245\.56 +245\.56 +FILLED" "$E2E_SCREEN" || fail "the orders table lost the filled buy after the drop"

tm send-keys -t app q
check_clean_exit
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after exit"
echo "PASS"
