#!/usr/bin/env bash
# Checks the Debian package `make package` built: its library dependencies
# were computed (libc, libcurl, libsqlite3 among them), and the unpacked
# program passes scripts/check-installed.sh. Unpacks into a temporary folder;
# installs nothing on the machine.
#   scripts/check-package.sh path/to/quorell-tui_*.deb
set -u
deb=${1:?usage: check-package.sh PACKAGE.deb}
root=$(mktemp -d /tmp/quorell-deb-XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends) || fail "not a Debian package: $deb"
for lib in libc6 libcurl4 libsqlite3-0 libkeyutils1 libstdc++6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "Depends: $depends"
# The package's own list of files: the program, the manual page and the
# example configuration where the README says they are.
contents=$(dpkg-deb -c "$deb") || fail "could not list $deb"
for path in ./usr/bin/quorell-tui ./usr/share/man/man1/quorell-tui.1.gz \
            ./usr/share/doc/quorell-tui/config.example.toml; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
dpkg-deb -x "$deb" "$root" || fail "could not unpack $deb"
# Not exec: the EXIT trap, which removes the unpacked package, would never run.
"$(dirname "$0")/check-installed.sh" "$root/usr"
exit $?
