#!/usr/bin/env bash
# End to end against the simulated TWS gateway, the session's life: with
# live trading allowed the account switcher moves to the live account (the
# next order at the gateway carries it) and back, the configuration editor
# saves a new client id that the next connect uses, d and c disconnect and
# reconnect, TWS losing IB (1100) turns the header STALE and blocks
# quote-priced hotkeys until 1102, the gateway dropping the connection shows
# RECONNECTING and the program reconnects by itself, and SIGTERM ends the
# program cleanly with its journal intact.
set -u
BIN=${1:?usage: ibkr_session_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: ibkr_session_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --tws-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
GATEWAY=$(sim_address tws)
[ -n "$SIM_CONTROL" ] && [ -n "$GATEWAY" ] || fail "the simulator announced no ports"

write_config ibkr live=true debug

received_count() { sim_get /__sim/tws-received | jq length; }
messages_since() {
  sim_get /__sim/tws-received | jq -r --argjson n "$1" --arg id "$2" '.[$n:][] | select(.[0] == $id) | join(",")'
}
tws_connections() { sim_get /__sim/state | jq -r .twsConnections; }
tws_connections_are() { [ "$(tws_connections)" = "$1" ]; }
paper_screen() {
  screen_has " ibkr   DU1234567  PAPER  (2 accounts — a:switch)   CONNECTED " \
    && grep -qE "TSLA +BUY +LIMIT +200\.0 +122\.77 +-- .*WORKING" "$E2E_SCREEN"
}
# start_api_since N: the client id of the startApi message after the first N.
start_api_since() { messages_since "$1" 71 | cut -d, -f3 | paste -sd' '; }

n=$(received_count)
start_app
tm send-keys -t app c
wait_until "the paper account" 60 paper_screen
[ "$(start_api_since "$n")" = "2001" ] || fail "first connect's client id: [$(start_api_since "$n")]"

# TSLA becomes active, then the switcher moves to the live account.
tm send-keys -t app Tab
wait_until "TSLA to become active" 30 screen_matches "^  TSLA  Bid 245\.50  Ask 245\.56  Last 245\.53"
tm send-keys -t app a
wait_until "the account switcher" 30 screen_has " Switch Account "
for text in "● DU1234567 · DU1234567 · PAPER" "  U7654321 · U7654321 · LIVE"; do
  grep -qF -- "$text" "$E2E_SCREEN" || fail "account switcher lacks: $text"
done
tm send-keys -t app Down
tm send-keys -t app Enter
wait_until "the switch message" 30 screen_has " Switching to U7654321 "
live_header() { screen_has " ibkr   U7654321  LIVE  (2 accounts — a:switch)   CONNECTED " && ! grep -qF " Switch Account " "$E2E_SCREEN"; }
wait_until "the live account in the header" 30 live_header

# TWS hears of the switch with the next order: Shift+! buys for the live account.
n=$(received_count)
tm send-keys -t app -l '!'
wait_until "the live buy" 30 screen_matches "Buy TSLA ×1 @ 245\.56 → Order [0-9]+ submitted"
wait_until "the placeOrder at the gateway" 30 placed_since "$n"
placed=$(messages_since "$n" 3)
[ "$(cut -d, -f4,17-24 <<<"$placed")" = "TSLA,BUY,1,LMT,245.56,,DAY,,U7654321" ] || fail "placeOrder after the switch: $placed"

# And back with k (Up) in the switcher; the next order is the paper account's.
tm send-keys -t app a
wait_until "the switcher on the live account" 30 screen_has "● U7654321 · U7654321 · LIVE"
tm send-keys -t app k
tm send-keys -t app Enter
wait_until "the switch back" 30 screen_has " Switching to DU1234567 "
paper_header() { screen_has " ibkr   DU1234567  PAPER  (2 accounts — a:switch)   CONNECTED "; }
wait_until "the paper account in the header" 30 paper_header
tm send-keys -t app Tab
tm send-keys -t app Tab
wait_until "a row selected again" 30 screen_matches "^  TSLA  Bid 245\.50"
n=$(received_count)
tm send-keys -t app M-1
wait_until "the paper sell" 30 screen_matches "Sell TSLA ×1 @ 245\.55 → Order [0-9]+ submitted"
wait_until "the placeOrder at the gateway" 30 placed_since "$n"
placed=$(messages_since "$n" 3)
[ "$(cut -d, -f4,17-24 <<<"$placed")" = "TSLA,SELL,1,LMT,245.55,,DAY,,DU1234567" ] || fail "placeOrder after the switch back: $placed"

# The configuration editor: Tab to the Client ID field, replace 2001 by 3000,
# Enter saves to the file; the running connection is left alone.
tm send-keys -t app Escape
wait_until "the configuration editor" 30 screen_has " Configuration "
tm send-keys -t app Tab
tm send-keys -t app Tab
wait_until "the client id field" 30 screen_has "Client ID 2001▌"
for _ in 1 2 3 4; do tm send-keys -t app BSpace; done
tm send-keys -t app -l '3000'
wait_until "the typed client id" 30 screen_has "Client ID 3000▌"
tm send-keys -t app Enter
wait_until "the save message" 30 screen_has " Config saved — reconnect to apply "
grep -qF " Configuration " "$E2E_SCREEN" && fail "the editor stayed open after saving"
grep -qx 'client_id = 3000' "$E2E_CONFIG" || fail "the file lacks the new client id:
$(cat "$E2E_CONFIG")"
grep -qF "gateway_address = \"$GATEWAY\"" "$E2E_CONFIG" || fail "the saved file lost the gateway"
tws_connections_are 1 || fail "saving touched the running connection"

# d disconnects: the screen empties and the gateway loses the session.
tm send-keys -t app d
disconnected_screen() {
  screen_has " IBKR   press c to connect   DISCONNECTED " && grep -qF " Disconnected " "$E2E_SCREEN" \
    && grep -qF "┌ Orders (0) " "$E2E_SCREEN"
}
wait_until "the disconnected screen" 30 disconnected_screen
wait_until "the gateway to see the session end" 30 tws_connections_are 0

# c connects again with the saved client id: every connect uses it.
n=$(received_count)
tm send-keys -t app c
wait_until "the paper account after reconnecting" 60 paper_screen
[ "$(start_api_since "$n")" = "3000" ] || fail "reconnect's client id: [$(start_api_since "$n")]"
tws_connections_are 1 || fail "$(tws_connections) gateway sessions after reconnecting"

# The gateway drops the connection mid-session: the program keeps its last
# screen and answers keys.
# The focus stayed on the orders across the reconnect; j selects a row.
grep -qE "┌ Orders \([0-9]+\) — Tab:switch " "$E2E_SCREEN" || fail "the focus left the orders at the reconnect"
tm send-keys -t app j
wait_until "a selected order" 30 screen_matches "^  TSLA  Bid 245\.50"
# A position is held when the gateway goes.
n=$(received_count)
tm send-keys -t app -l '!'
wait_until "the paper buy" 30 screen_matches "Buy TSLA ×1 @ 245\.56 → Order [0-9]+ submitted"
wait_until "the placeOrder at the gateway" 30 placed_since "$n"
tm send-keys -t app r
wait_until "the held position" 30 screen_matches "^│TSLA +1\.0 "
# TWS loses IB while its socket stays open (1100): the header turns STALE at
# once and quote-priced hotkeys are refused; 1102 restores the link.
t0=$(date +%s%N)
sim_post /__sim/fault '{"kind":"tws_notice","code":1100}' > /dev/null || fail "cannot send 1100"
wait_until "the stale header" 30 screen_matches " STALE [0-9]+s "
t1=$(date +%s%N)
echo "link: TWS 1100 -> header STALE after $(( (t1 - t0) / 1000000 )) ms (polled)"
n=$(received_count)
tm send-keys -t app -l '!'
wait_until "the refused hotkey" 30 screen_matches " Link stale [0-9]+ s — entries blocked "
placed_since "$n" && fail "a quote-priced order went out while the link was stale"
sim_post /__sim/fault '{"kind":"tws_notice","code":1102}' > /dev/null || fail "cannot send 1102"
wait_until "the restored link" 30 screen_has " Link restored "
screen_has "   CONNECTED " || fail "the header after 1102"

# The gateway drops the connection and refuses new ones for a while: the
# header shows RECONNECTING with its countdown, the screen keeps its data,
# and when the gateway accepts again the program reconnects by itself with
# the positions, orders and quote current.
sim_post /__sim/fault '{"kind":"refuse","target":"tws","seconds":4}' > /dev/null || fail "cannot ask the gateway to refuse"
n=$(received_count)
t0=$(date +%s%N)
sim_post /__sim/drop > /dev/null || fail "cannot ask the simulator to drop"
wait_until "the reconnecting header" 30 screen_matches " RECONNECTING [0-9]+ (in [0-9]+s|now) "
t1=$(date +%s%N)
echo "link: dropped TWS socket -> header left CONNECTED after $(( (t1 - t0) / 1000000 )) ms (polled)"
# While the link is down the title shows no open P&L: no quote is live.
tm send-keys -t app Tab
wait_until "the focus to move" 30 screen_matches "┌ Positions \(1\) — Tab:switch "
app_alive || fail "the program ended when the gateway dropped it"
grep -qF "TSLA  Bid 245.50  Ask 245.56" "$E2E_SCREEN" || fail "the screen lost the quote after the drop"
grep -qE "^│TSLA +1\.0 " "$E2E_SCREEN" || fail "the drop wiped the positions"
wait_until "the resync after the reconnect" 60 screen_matches " Resynced: [0-9]+ orders? changed while offline "
t2=$(date +%s%N)
echo "link: gateway back -> CONNECTED and resynced $(( (t2 - t1) / 1000000 )) ms after the refusal was seen"
wait_until "a gateway session again" 30 tws_connections_are 1
screen_has "   CONNECTED " || fail "the header after the reconnect"
# The new connection's first quote values the position again.
wait_until "the open P&L after the reconnect" 30 screen_has "┌ Positions (1) · P&L -0.03 — Tab:switch "
# The automatic reconnect comes back under the configured client id, so
# TWS lets it see and cancel the orders placed before the drop.
ids=$(start_api_since "$n")
[ -n "$ids" ] && [ -z "$(tr ' ' '\n' <<< "$ids" | grep -vx 3000)" ] || fail "automatic reconnect's client ids: [$ids]"
wait_until "the held position after the reconnect" 30 screen_matches "^│TSLA +1\.0 "
wait_until "the quote after the reconnect" 30 screen_has "TSLA  Bid 245.50  Ask 245.56"

# c while connected only says so; d then c reconnects.
tm send-keys -t app c
wait_until "the already-connected message" 30 screen_has " Already connected — press d to disconnect "
tm send-keys -t app d
wait_until "the disconnected screen after the drop" 30 disconnected_screen
n=$(received_count)
tm send-keys -t app c
wait_until "the paper account after the second reconnect" 60 paper_screen
wait_until "a gateway session again" 30 tws_connections_are 1
[ "$(start_api_since "$n")" = "3000" ] || fail "second reconnect's client id: [$(start_api_since "$n")]"
grep -qF " Connected to ibkr " "$E2E_SCREEN" || fail "no connected message after the second reconnect"

wait_until "the held position after the second reconnect" 30 screen_matches "^│TSLA +1\.0 "

# SIGTERM ends the program promptly with the terminal restored and the
# journal intact: the live buy and the paper sell are in it.
journal_rows() {
  [ "$(journal "SELECT count(*) FROM orders WHERE account_id = 'U7654321' AND side = 'BUY' AND instrument = 'TSLA'")" -ge 1 ] \
    && [ "$(journal "SELECT count(*) FROM orders WHERE side = 'SELL' AND limit_price = 245.55")" -ge 1 ]
}
wait_until "the journal rows" 30 journal_rows
before=$(journal "SELECT order_id, version, status FROM orders")
kill -TERM "$(app_pid)" || fail "cannot signal the program"
check_clean_exit 20
[ "$(journal "PRAGMA integrity_check")" = "ok" ] || fail "journal integrity after SIGTERM"
after=$(journal "SELECT order_id, version, status FROM orders")
lost=$(comm -23 <(sort <<<"$before") <(sort <<<"$after"))
[ -z "$lost" ] || fail "the journal lost rows at SIGTERM: $lost"
echo "PASS"
