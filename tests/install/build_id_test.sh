#!/usr/bin/env bash
# The build id script against a throwaway git repository: it names the
# commit checked out when it runs, leaves the file alone while that commit
# stays (so nothing rebuilds), follows a new commit, and falls back to
# 00000000 outside git or takes an explicit id.
set -u
SCRIPT=${1:?usage: build_id_test.sh path/to/build_id.cmake}
work=$(mktemp -d /tmp/quorell-build-id-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME" "$work/repo" "$work/plain"
git() { command git -C "$work/repo" -c user.name=t -c user.email=t@example.invalid "$@"; }
git init -q
echo one > "$work/repo/f"
git add f && git commit -q -m one

out="$work/build_id.cpp"
run() { cmake -DSOURCE_DIR="$1" -DOUT="$out" ${2:+-DBUILD_ID=$2} -P "$SCRIPT" || fail "script failed"; }
id_in_file() { sed -n 's/^const char BUILD_ID\[\] = "\([0-9a-f]*\)";$/\1/p' "$out"; }

run "$work/repo"
first=$(git rev-parse HEAD | cut -c1-8)
[ "$(id_in_file)" = "$first" ] || fail "id $(id_in_file), expected $first"

# Same commit: the file is not rewritten (its time stamp stays).
touch -d '2001-01-01 00:00:00' "$out"
run "$work/repo"
[ "$(stat -c %Y "$out")" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "unchanged id rewrote the file"

# A new commit, no configure in between: the next run names it.
echo two > "$work/repo/f"
git commit -q -am two
second=$(git rev-parse HEAD | cut -c1-8)
[ "$second" != "$first" ] || fail "the test repository did not move"
run "$work/repo"
[ "$(id_in_file)" = "$second" ] || fail "id $(id_in_file) after the new commit, expected $second"

run "$work/plain"
[ "$(id_in_file)" = "00000000" ] || fail "outside git: $(id_in_file)"
run "$work/plain" "ABCDEF0123"
[ "$(id_in_file)" = "abcdef01" ] || fail "explicit id: $(id_in_file)"
echo "build id script: ok"
