#!/usr/bin/env bash
# End to end against a stalled DXtrade platform: the simulator carries out
# an order at once but holds its answer for 10 s. Meanwhile the screen says
# "Sending…" and marks the order in flight, the selection still moves with
# j/k, a cancel still reaches the platform, and afterwards the answer
# replaces "Sending…" without any key having been sent again as an order.
set -u
BIN=${1:?usage: dxtrade_stall_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_stall_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login live=false refresh=100 debug

request_count() { sim_get /__sim/requests | jq length; }
requests_since() { sim_get /__sim/requests | jq -c --argjson n "$1" '.[$n:]'; }
placements_since() { requests_since "$1" | jq '[.[] | select(.method == "POST" and .target == "/api/orders/single")] | length'; }
cancels_since() { requests_since "$1" | jq '[.[] | select(.method == "DELETE" and (.target | startswith("/api/orders/cancel")))] | length'; }
cancel_seen() { [ "$(cancels_since "$1")" -ge 1 ]; }
sending_on_screen() { screen_has "→ Sending…" && screen_has "⧗ 1 sending"; }
answered() { screen_lacks "⧗ 1 sending" && screen_matches "Buy TSLA ×2 @ 245\.56 → |Buy error: "; }

start_app
tm send-keys -t app c
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the three orders" 30 screen_has "┌ Orders (3) "
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56"

# The platform stalls on the next order.
sim_post /__sim/hold '{"ms": 10000, "count": 1}' >/dev/null || fail "the simulator refused the hold"
n=$(request_count)
started=$(date +%s)
tm send-keys -t app -l '@'
wait_until "Sending… with the order marked in flight" 5 sending_on_screen

# The screen answers keys while the order waits: j moves the selection
# down, k back up. The platform carries the held order out at once, so its
# row may appear on top at any moment and move every row down a line: the
# selection is checked by the row it holds, not by its screen line.
sel_row=$(selected_order | cut -f2-)
[ -n "$sel_row" ] || fail "no orders row is selected"
line_of_row() { capture && grep -nF -- "$1" "$E2E_SCREEN" | head -n 1 | cut -d: -f1; }
moved_down() {
  local now
  now=$(selected_order)
  [ -n "$now" ] && [ "$(cut -f2- <<<"$now")" != "$sel_row" ]     && [ "$(cut -f1 <<<"$now")" -gt "$(line_of_row "$sel_row")" ]
}
moved_back() { [ "$(selected_order | cut -f2-)" = "$sel_row" ]; }
tm send-keys -t app j
wait_until "j to move the selection" 5 moved_down
tm send-keys -t app k
wait_until "k to move the selection back" 5 moved_back

# A cancel of a working order goes out while the order request is stuck.
select_order "WORKING|Working|NEW|New|PENDING"
tm send-keys -t app x
wait_until "the cancel at the platform" 5 cancel_seen "$n"
screen_has "⧗ 1 sending" || fail "the held answer came before the cancel was checked"
[ $(( $(date +%s) - started )) -lt 10 ] || fail "the checks during the hold took longer than the hold"

# The held answer arrives and replaces Sending…; the order went out once,
# and no key typed meanwhile was sent as another order.
wait_until "the held answer" 40 answered
screen_lacks "⧗ 1 sending" || fail "the in-flight mark stayed after the answer"
sleep 1
[ "$(placements_since "$n")" = "1" ] || fail "orders placed at the platform since the hotkey: $(placements_since "$n")"
[ "$(cancels_since "$n")" = "1" ] || fail "cancels at the platform: $(cancels_since "$n")"

tm send-keys -t app q
check_clean_exit 30
echo "PASS: dxtrade stall"
