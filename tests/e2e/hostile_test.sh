#!/usr/bin/env bash
# End to end against a platform and a gateway that misbehave on purpose: the
# real quorell-tui in tmux, connected to the simulator, meets the whole
# hostile catalogue. On DXtrade: push-channel garbage, broken HTTP answers to
# its orders, then the kinds that end the push channel; on IBKR: broken TWS
# messages, then the kinds that end the gateway connection. After each kind
# the program must still run and draw its header; afterwards keys still
# answer, a normal order still goes through, q leaves with status 0, and the
# journal holds only orders the simulator really has and passes its
# integrity check.
set -u
BIN=${1:?usage: hostile_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: hostile_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config dxtrade login live=false

# The header's start: the account part may change when garbage that looks
# like an account list arrives (the platform's word is taken for it).
HEADER="^ dxtrade   [^ ]"
switcher_closed() { capture && ! grep -qF " Switch Account " "$E2E_SCREEN"; }

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the three orders" 30 screen_has "┌ Orders (3) "
# Tab selects the newest order: TSLA becomes the active symbol for '!'.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid "

app_alive() { kill -0 "$(cat "$E2E_WORK/app/pid")" 2>/dev/null; }
# The program runs and its screen is whole: the header line is drawn and no
# line of the screen holds a raw escape or control byte.
check_screen() {
  app_alive || fail "the program died after $1"
  capture
  head -n 1 "$E2E_SCREEN" | grep -qE -- "$HEADER" || fail "the header line is gone after $1"
  if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$E2E_SCREEN"; then
    fail "control bytes on the screen after $1"
  fi
}

sim_get /__sim/hostile > "$E2E_WORK/hostile.json" || fail "cannot read the hostile catalogue"
kinds() { jq -r --arg t "$1" --argjson e "$2" '.kinds[] | select(.target == $t and .endsConnection == $e) | .name' "$E2E_WORK/hostile.json"; }
[ "$(kinds push false | wc -l)" -gt 20 ] || fail "the catalogue lists too few push kinds"
play() {
  local reply
  reply=$(sim_post /__sim/hostile "{\"kind\":\"$1\",\"count\":${2:-1}}") || fail "cannot play $1"
  [ "$reply" = "{}" ] || fail "playing $1: $reply"
}

# 1. Push-channel garbage that a sound reader survives. A quote set after
#    each kind travels behind it on the channel: once it is on the screen,
#    the kind was read to its end.
n=0
for kind in $(kinds push false); do
  n=$((n + 1))
  play "$kind"
  bid=$(printf '300.%02d' "$n")
  sim_post /__sim/quote "{\"symbol\":\"TSLA\",\"bid\":$bid,\"ask\":400.00,\"last\":350.00}" >/dev/null \
    || fail "cannot set the quote after $kind"
  wait_until "the quote after $kind" 60 screen_matches "^  TSLA  Bid $bid +Ask 400\.00"
  check_screen "$kind"
done
screen_has " CONNECTED " || fail "the connected badge went away under push garbage"

# 2. Broken answers to the order: every request of one '!' meets the kind.
#    The status line reports the outcome; the screen keeps working. A c
#    first sets a known status, so the outcome is seen to replace it.
for kind in $(kinds http false); do
  tm send-keys -t app c
  wait_until "the marker status before $kind" 30 screen_has "Already connected — press d to disconnect"
  play "$kind" 8
  tm send-keys -t app -l '!'
  # A slow answer takes the client's answer time-out, once for the
  # pre-check and once for the order; meanwhile the status says Sending….
  # An order of unknown fate is resolved from the push channel; when the
  # platform took it, that line ("…: found: working") may replace the
  # answer at once.
  wait_until "the order's outcome after $kind" 90 \
    screen_matches "Buy (error: |TSLA ×1 @ 400\.00( → [^S]|: ))"
  sim_post /__sim/hostile '{"disarm":true}' >/dev/null || fail "cannot disarm $kind"
  # Its resolution comes before the next kind, so no late line replaces the
  # next kind's status.
  if screen_has "order state unknown"; then
    wait_until "what became of the order after $kind" 60 \
      screen_matches "Buy TSLA ×1 @ 400\.00: (found: |did not reach the platform)"
  fi
  check_screen "$kind"
done

# 3. Keys still answer, and a normal order still goes through.
tm send-keys -t app a
wait_until "the account switcher" 30 screen_has " Switch Account "
tm send-keys -t app Escape
wait_until "the switcher to close" 30 switcher_closed
before=$(sim_get /__sim/state | jq '.orders | length')
tm send-keys -t app -l '!'
wait_until "the normal buy" 60 screen_has "Buy TSLA ×1 @ 400.00 → {\"orderId\":"
after=$(sim_get /__sim/state | jq '.orders | length')
[ "$after" -gt "$before" ] || fail "the normal order did not reach the platform ($before → $after)"
check_screen "the normal order"

# 4. The kinds that end the push channel: the program keeps running, with
#    the connection shown up, reconnecting by itself, or cleanly
#    disconnected.
for kind in $(kinds push true); do
  if [ "$(sim_get /__sim/state | jq .pushConnections)" = "0" ]; then
    # The previous kind ended the channel: connect again for this one.
    tm send-keys -t app d
    wait_until "the disconnect before $kind" 30 screen_has "Disconnected"
    tm send-keys -t app c
    wait_until "the reconnect before $kind" 60 screen_has "Connected to dxtrade"
  fi
  play "$kind"
  wait_until "the push channel to end after $kind" 30 \
    sh -c "[ \"\$(curl -sS --noproxy '*' http://$SIM_CONTROL/__sim/state | jq .pushConnections)\" = 0 ]"
  sleep 0.5
  check_screen "$kind"
  wait_until "a connection status after $kind" 30 \
    screen_matches " CONNECTED | RECONNECTING [0-9]+ (in [0-9]+s|now) | DISCONNECTED [0-9]+s |Disconnected"
done

# 5. q leaves cleanly.
tm send-keys -t app q
check_clean_exit

# IBKR: the same program, now against the gateway.
write_config ibkr live=false
HEADER="^ ibkr   [^ ]"
tm kill-session -t app
rm -rf "$E2E_WORK/app"
start_app
tm send-keys -t app c
wait_until "the connected badge (IBKR)" 60 screen_has " CONNECTED "
wait_until "the open order (IBKR)" 30 screen_matches "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- +WORKING"
tm send-keys -t app Tab
wait_until "TSLA to become active (IBKR)" 30 screen_matches "^  TSLA  Bid "
quiet_wire() { [ "$(sim_get /__sim/hostile | jq .busy)" = "0" ]; }
gateway_closed() { [ "$(sim_get /__sim/state | jq .twsConnections)" = "0" ]; }

# 6. Broken TWS messages that a sound reader survives; the ticks of a quote
#    set afterwards travel behind them.
n=0
for kind in $(kinds tws false); do
  n=$((n + 1))
  play "$kind"
  wait_until "the end of the dribble of $kind" 60 quiet_wire
  bid=$(printf '310.%02d' "$n")
  sim_post /__sim/quote "{\"symbol\":\"TSLA\",\"bid\":$bid,\"ask\":400.00,\"last\":350.00}" >/dev/null \
    || fail "cannot set the quote after $kind"
  wait_until "the quote after $kind" 60 screen_matches "^  TSLA  Bid $bid +Ask 400\.00"
  check_screen "$kind"
done

# 7. Keys still answer; a normal order still reaches the gateway.
tm send-keys -t app a
wait_until "the account switcher (IBKR)" 30 screen_has " Switch Account "
tm send-keys -t app Escape
wait_until "the switcher to close (IBKR)" 30 switcher_closed
tm send-keys -t app -l '!'
wait_until "the normal buy (IBKR)" 60 screen_matches "Buy TSLA ×1 @ 400\.00 → Order [0-9]+ submitted"
tws_id=$(grep -oE 'Order [0-9]+ submitted' "$E2E_SCREEN" | grep -oE '[0-9]+')
has_tws_order() { sim_get /__sim/state | jq -e --argjson id "$tws_id" '[.orders[] | select(.twsOrderId == $id)] | length == 1' >/dev/null; }
wait_until "order $tws_id at the gateway" 30 has_tws_order
check_screen "the normal order (IBKR)"

# 8. The kinds that end the gateway connection: the program keeps running.
for kind in $(kinds tws true); do
  if gateway_closed; then
    tm send-keys -t app d
    wait_until "the disconnect before $kind" 30 screen_has "Disconnected"
    tm send-keys -t app c
    wait_until "the reconnect before $kind" 60 screen_has "Connected to ibkr"
  fi
  play "$kind"
  wait_until "the gateway connection to end after $kind" 30 gateway_closed
  sleep 0.5
  check_screen "$kind"
  wait_until "a connection status after $kind" 30 \
    screen_matches " CONNECTED | RECONNECTING [0-9]+ (in [0-9]+s|now) | DISCONNECTED [0-9]+s |Disconnected"
done

# 9. q leaves cleanly; the journal holds only orders the simulator has.
tm send-keys -t app q
check_clean_exit
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity"
[ "$(journal "SELECT count(*) FROM orders WHERE order_id IS NULL OR order_id = ''")" = "0" ] \
  || fail "the journal holds orders without an id"
sim_get /__sim/state | jq -r '.orders[] | (.orderId, .twsOrderId) | tostring' | sort -u > "$E2E_WORK/sim_ids"
journal "SELECT DISTINCT order_id FROM orders" | sort -u > "$E2E_WORK/journal_ids"
[ -s "$E2E_WORK/journal_ids" ] || fail "the journal is empty"
invented=$(comm -13 "$E2E_WORK/sim_ids" "$E2E_WORK/journal_ids" | paste -sd, -)
[ -z "$invented" ] || fail "the journal holds orders the simulator never had: $invented"
journal "SELECT DISTINCT order_id FROM orders WHERE account_id = 'DU1234567'" | grep -qx "$tws_id" \
  || fail "the journal lacks the IBKR order $tws_id"
echo "PASS"
