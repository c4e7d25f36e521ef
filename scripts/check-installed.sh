#!/usr/bin/env bash
# Checks an installed quorell-tui under PREFIX (a `cmake --install --prefix`
# tree, or the usr/ of an unpacked Debian package): the program prints its
# version, the manual page reads, the example configuration is in the
# documentation folder, and `journal --csv` reports a journal (and says
# plainly when there is none). Runs in a throwaway HOME; touches nothing else.
#   scripts/check-installed.sh PREFIX
set -u
prefix=${1:?usage: check-installed.sh PREFIX}
bin="$prefix/bin/quorell-tui"
work=$(mktemp -d /tmp/quorell-installed-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

[ -x "$bin" ] || fail "no program at $bin"
version=$(env -i HOME="$work" "$bin" --version) || fail "--version failed"
[[ "$version" =~ ^quorell-tui\ [0-9]+\.[0-9]+\.[0-9]+\ \([0-9a-f]{8}\)$ ]] || fail "--version printed: $version"

page="$prefix/share/man/man1/quorell-tui.1.gz"
[ -f "$page" ] || fail "no manual page at $page"
manual=$(MANPAGER=cat MANWIDTH=80 man -l "$page" 2>"$work/man.err") || fail "man failed: $(cat "$work/man.err")"
for section in NAME SYNOPSIS OPTIONS KEYS HOTKEYS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -q "^$section" <<<"$manual" || fail "the manual page lacks $section"
done
[ ! -s "$work/man.err" ] || fail "man complained: $(cat "$work/man.err")"

[ -f "$prefix/share/doc/quorell-tui/config.example.toml" ] || fail "no config.example.toml in the documentation folder"

# No journal yet: a clear message and status 1.
env -i HOME="$work/home" "$bin" journal --csv >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] || fail "journal without a journal: status $status"
grep -q "^No order journal at $work/home/.local/share/quorell/orders.db" "$work/err" || fail "journal without a journal said: $(cat "$work/err")"

# A journal with one order in two states: the last one is reported.
data="$work/home/.local/share/quorell"
mkdir -p "$data"
sqlite3 "$data/orders.db" <<'SQL' || fail "could not write the test journal"
CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')),
  account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT,
  order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL,
  filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version));
INSERT INTO orders (logged_at, account_id, order_id, version, instrument, side, order_type, status, quantity, limit_price)
  VALUES ('2026-01-05 15:00:00', 'ACC', 'O-1', 1, 'AAPL', 'BUY', 'LIMIT', 'WORKING', 10.0, 150.5),
         ('2026-01-05 15:00:02', 'ACC', 'O-1', 2, 'AAPL', 'BUY', 'LIMIT', 'COMPLETED', 10.0, 150.5);
SQL
csv=$(env -i HOME="$work/home" "$bin" journal --csv) || fail "journal --csv failed"
expected=$'logged_at,account_id,order_id,order_chain_id,version,instrument,side,order_type,status,quantity,limit_price,filled_quantity,average_price,tif,transaction_time\r\n2026-01-05 15:00:02,ACC,O-1,,2,AAPL,BUY,LIMIT,COMPLETED,10,150.5,,,,\r'
[ "$csv" = "$expected" ] || fail "journal --csv printed: $(printf '%q' "$csv")"
env -i HOME="$work/home" "$bin" journal --since 2026-02-31 >/dev/null 2>"$work/err"
[ $? = 1 ] && grep -q 'Invalid --since date "2026-02-31"' "$work/err" || fail "a bad date was not refused: $(cat "$work/err")"
echo "installed program: ok ($version)"
