#!/usr/bin/env bash
# --connect against the simulated DXtrade platform: the program connects
# without a key press, and a key typed before its screen is up (Esc, which
# opens the configuration editor) is not lost. Also checks the private
# permissions of the data directory and the journal the run created.
set -u
BIN=${1:?usage: dxtrade_connect_test.sh path/to/quorell-tui path/to/quorell-sim}
SIM=${2:?usage: dxtrade_connect_test.sh path/to/quorell-tui path/to/quorell-sim}
. "$(dirname "$0")/lib.sh"

start_sim --dxtrade-port 0 --orders 3
SIM_CONTROL=$(sim_address dxtrade)
[ -n "$SIM_CONTROL" ] || fail "the simulator announced no DXtrade port"

write_config dxtrade login

APP_ARGS=--connect APP_EARLY_KEYS=Escape APP_READY="Tab:next field" start_app
tm send-keys -t app Escape
wait_until "the editor to close" 30 screen_lacks "Tab:next field"
wait_until "the connected badge" 60 screen_has " CONNECTED "
wait_until "the three orders" 30 screen_has "┌ Orders (3) "

data="$E2E_HOME/.local/share/quorell"
wait_until "the journal" 30 file_nonempty "$data/orders.db"
[ "$(stat -c %a "$data")" = 700 ] || fail "data directory mode $(stat -c %a "$data")"
[ "$(stat -c %a "$data/orders.db")" = 600 ] || fail "journal mode $(stat -c %a "$data/orders.db")"

tm send-keys -t app q
check_clean_exit
echo "dxtrade --connect with an early key: ok"
