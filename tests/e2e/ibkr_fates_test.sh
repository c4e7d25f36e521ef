#!/usr/bin/env bash
# End to end against the simulated TWS gateway, the truths a real gateway
# tests: an order TWS rejects with an error message alone shows as REJECTED
# with TWS's words on screen and in the journal; two orders entered in TWS
# show as two rows and are not ours to cancel; an order placed before a
# reconnect is cancelled after it; a burst of 200 quote changes and
# refreshes never draws TWS's pacing error 100; refreshes during the
# position poll never empty the positions table.
set -u
BIN=${1:?usage: ibkr_fates_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_fates_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr login live=false debug

tws_control() {
  local answer
  answer=$(curl -sS --max-time 10 --noproxy '*' -o /dev/null -w '%{http_code}' -X POST \
    "http://$SIM_CONTROL/__sim/tws/$1" -d "$2") || fail "cannot reach the simulator for $1"
  [ "$answer" = "200" ] || fail "the simulator refused $1 $2 ($answer)"
}
sim_number() { sim_get /__sim/state | jq -r ".$1"; }
tws_connections_are() { [ "$(sim_number twsConnections)" = "$1" ]; }
sim_status() { sim_get /__sim/state | jq -r --arg id "$1" '.orders[] | select((.twsOrderId | tostring) == $id) | .status'; }
sim_status_is() { [ "$(sim_status "$1")" = "$2" ]; }

# Two orders entered in TWS itself: order id 0, client id 0, a permId each.
tws_control manual-order '{"symbol": "AAPL", "quantity": 3, "limit": 150}'
tws_control manual-order '{"symbol": "MSFT", "quantity": 4, "limit": 100}'

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the first order entered in TWS" 30 screen_matches "AAPL +BUY +LIMIT +3\.0 +150\.00 +-- .*WORKING"
wait_until "the second order entered in TWS" 30 screen_matches "MSFT +BUY +LIMIT +4\.0 +100\.00 +-- .*WORKING"

# An order entered in TWS is not ours to cancel: the program says where.
tm send-keys -t app Tab
wait_until "the orders table's focus" 30 screen_matches "┌ Orders \([0-9]+\) — Tab:switch "
select_order "AAPL +BUY +LIMIT +3\.0 +150\.00"
tm send-keys -t app x
wait_until "the refused cancel" 30 screen_matches " Cancel error: config error: Order [0-9]+ was entered in TWS: cancel it in TWS "
[ "$(sim_get /__sim/tws-received | jq '[.[] | select(.[0] == "4")] | length')" = "0" ] \
  || fail "a cancelOrder went to TWS for an order entered there"

# A position to watch later: Shift+! buys one TSLA at the ask and fills.
select_order "TSLA +BUY +LIMIT +200\.0 +122\.77"
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"
tm send-keys -t app -l '!'
wait_until "the filled buy" 30 screen_matches "TSLA +BUY +LIMIT +1\.0 +245\.56 +245\.56 .*FILLED"

# TWS rejects the next order with an error message alone.
tws_control reject-next '{"code": 201, "text": "Order rejected - reason:Simulated margin check"}'
tm send-keys -t app -l '!'
wait_until "the rejection on the status line" 30 screen_matches " Order [0-9]+ rejected: TWS error 201: Order rejected - reason:Simulated margin check "
rejected=$(grep -oE "Order [0-9]+ rejected" "$E2E_SCREEN" | head -n 1 | cut -d' ' -f2)
wait_until "the rejected row" 30 screen_matches "TSLA +BUY +LIMIT +1\.0 +245\.56 +-- .*REJECTED +[0-9:-]+ +TWS error 201"
journal_rejected() {
  [ -n "$(journal "SELECT 1 FROM orders WHERE order_id = '$rejected' AND status = 'REJECTED' AND raw_json LIKE '%\"rejectReason\":\"TWS error 201: Order rejected - reason:Simulated margin check\"%'")" ]
}
wait_until "the rejection in the journal" 30 journal_rejected

# Alt+1 sells one at the bid plus 0.05: it rests. Then d and c: the new
# connection uses the same client id and can cancel it.
tm send-keys -t app M-1
wait_until "the resting sell" 30 screen_matches "Sell TSLA ×1 @ 245\.55 → Order [0-9]+ submitted"
resting=$(grep -oE "→ Order [0-9]+ submitted" "$E2E_SCREEN" | head -n 1 | cut -d' ' -f3)
wait_until "the resting sell working at the gateway" 30 sim_status_is "$resting" WORKING
tm send-keys -t app d
wait_until "the disconnected screen" 30 screen_has " Disconnected "
wait_until "the gateway to see the session end" 30 tws_connections_are 0
tm send-keys -t app c
wait_until "the reconnected badge" 60 screen_has " CONNECTED "
wait_until "the resting sell after the reconnect" 30 screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING"
start_api=$(sim_get /__sim/tws-received | jq -r '[.[] | select(.[0] == "71")] | map(.[2]) | join(",")')
[ "$start_api" = "2001,2001" ] || fail "client ids of the two connects: [$start_api]"
grep -qE "┌ Orders \([0-9]+\) — Tab:switch " "$E2E_SCREEN" || tm send-keys -t app Tab
wait_until "the orders table's focus after the reconnect" 30 screen_matches "┌ Orders \([0-9]+\) — Tab:switch "
tm send-keys -t app j
select_order "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*WORKING"
tm send-keys -t app x
wait_until "the confirmed cancel" 30 screen_has " Order $resting cancelled "
wait_until "the gateway to cancel the resting sell" 30 sim_status_is "$resting" CANCELED
wait_until "the cancelled row" 30 screen_matches "TSLA +SELL +LIMIT +1\.0 +245\.55 +-- .*CANCELLED"

# 200 changes of the active symbol (j and k across rows of three symbols)
# with refreshes between them: TWS never answers with error 100.
for round in $(seq 1 10); do
  tm send-keys -t app j j j j j j j j j j k k k k k k k k k k
  tm send-keys -t app r
done
wait_until "the refreshes to finish" 60 screen_has " Refreshed "
sleep 1
[ "$(sim_number twsPacingViolations)" = "0" ] || fail "TWS drew $(sim_number twsPacingViolations) pacing violations"
tws_connections_are 1 || fail "the gateway session ended during the burst"
screen_has " CONNECTED " || fail "the program is no longer connected after the burst"

# Position lists come slowly now (a row every 0.4 s): refreshes overlap the
# ten-second poll, and the position stays on screen throughout.
tws_control positions '{"paceMs": 400}'
tm send-keys -t app Tab
wait_until "the positions table's focus" 30 screen_matches "┌ Positions \([0-9]+\) (· P&L [-+][0-9]+\.[0-9]{2} )?— Tab:switch "
screen_matches "^│TSLA +1\.0 " || fail "no TSLA position before the overlap"
before=$(sim_number twsPositionRequests)
for i in $(seq 1 30); do
  tm send-keys -t app r
  sleep 0.5
  capture
  grep -qE "^│TSLA +1\.0 " "$E2E_SCREEN" || fail "the positions table lost TSLA during refresh $i"
done
after=$(sim_number twsPositionRequests)
[ "$after" -gt "$before" ] || fail "no position list was asked for during the refreshes"
app_alive || fail "the program ended"

tm send-keys -t app q
check_clean_exit
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after exit"
echo "PASS"
