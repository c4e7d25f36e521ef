#!/usr/bin/env bash
# `cmake --install` of the build into a temporary prefix, then the checks a
# user's first minutes would make (scripts/check-installed.sh).
set -u
BUILD=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
SRC=${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
prefix=$(mktemp -d /tmp/quorell-prefix-XXXXXX)
trap 'rm -rf "$prefix" "$prefix.log"' EXIT
cmake --install "$BUILD" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$prefix.log"
# Only the program's own files are installed.
unexpected=$(cd "$prefix" && find . -type f | sort | grep -vxF -e ./bin/quorell-tui \
  -e ./share/man/man1/quorell-tui.1.gz -e ./share/doc/quorell-tui/config.example.toml \
  -e ./share/doc/quorell-tui/README.md -e ./share/doc/quorell-tui/copyright \
  -e ./share/doc/quorell-tui/changelog.Debian.gz)
[ -z "$unexpected" ] || { echo "FAIL: unexpected files installed: $unexpected"; exit 1; }
# Not exec: the EXIT trap, which removes the prefix (~200 MB), would never run.
"$SRC/scripts/check-installed.sh" "$prefix"
exit $?
