#!/usr/bin/env bash
# Checks the Debian package `make package` built: its library dependencies
# were computed (libc, libcurl, libsqlite3 among them), it carries the
# copyright file (machine-readable format) and the Debian changelog (gzip
# without a name or time, its first entry the package's version), and the
# unpacked program passes scripts/check-installed.sh. Unpacks into a
# temporary folder; installs nothing on the machine.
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
doc=./usr/share/doc/quorell-tui
for path in ./usr/bin/quorell-tui ./usr/share/man/man1/quorell-tui.1.gz \
            $doc/config.example.toml $doc/copyright $doc/changelog.Debian.gz; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
dpkg-deb -x "$deb" "$root" || fail "could not unpack $deb"

# The copyright file: the format's first line, then a paragraph for every
# file with its holder and licence.
copyright="$root/$doc/copyright"
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
  || fail "copyright does not open with the machine-readable format line: $(head -n 1 "$copyright")"
awk 'BEGIN { RS = "" } /(^|\n)Files: \*(\n|$)/ && /\nCopyright: [^\n]+/ && /\nLicense: [^\n]+/ { found = 1 }
     END { exit !found }' "$copyright" || fail "copyright has no Files: * paragraph with Copyright and License"

# The changelog: compressed by gzip -9n (no name, time zero, best
# compression), and its first entry is this package's version.
changelog="$root/$doc/changelog.Debian.gz"
gzip -t "$changelog" 2>/dev/null || fail "changelog.Debian.gz is not gzip"
header=$(od -An -tu1 -N10 "$changelog" | tr -s ' ')
read -r _ _ _ flags t0 t1 t2 t3 extra _ <<<"$header"
[ $((flags & 8)) = 0 ] || fail "changelog.Debian.gz keeps a file name (gzip without -n)"
[ "$t0$t1$t2$t3" = "0000" ] || fail "changelog.Debian.gz keeps a time (gzip without -n)"
[ "$extra" = 2 ] || fail "changelog.Debian.gz is not compressed at the best level (gzip -9)"
version=$(dpkg-deb -f "$deb" Version)
first=$(zcat "$changelog" | head -n 1)
[[ "$first" =~ ^quorell-tui\ \(([^\)]+)\)\  ]] || fail "changelog's first line: $first"
[ "${BASH_REMATCH[1]}" = "$version" ] || fail "changelog's first entry is ${BASH_REMATCH[1]}, the package $version"
if command -v dpkg-parsechangelog >/dev/null; then
  zcat "$changelog" > "$root/changelog"
  dpkg-parsechangelog -l "$root/changelog" >/dev/null 2>"$root/changelog.err" \
    || fail "changelog does not parse: $(cat "$root/changelog.err")"
  rm -f "$root/changelog" "$root/changelog.err"
fi
# Not exec: the EXIT trap, which removes the unpacked package, would never run.
"$(dirname "$0")/check-installed.sh" "$root/usr"
exit $?
