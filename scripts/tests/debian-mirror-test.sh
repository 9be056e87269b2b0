#!/usr/bin/env bash
# debian_mirror under the set-up scripts' own shell options: sources that
# name one mirror several times (a one-line sources.list and a deb822
# .sources file, as a minimal Debian root has) give that mirror once and
# exit 0, and sources without the release's suite give nothing and exit 0.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/scripts/debian-mirror.sh"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {  # check WHAT EXPECTED GOT
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

apt=$scratch/twice
mkdir -p "$apt/sources.list.d"
echo "deb http://deb.example.org/debian $codename main" > "$apt/sources.list"
for i in 1 2 3; do echo "deb http://deb.example.org/debian $codename-updates main"; done >> "$apt/sources.list"
# Many lines after the first: a reader that stops early kills their writer.
for i in $(seq 1 2000); do echo "deb [arch=amd64] http://deb.example.org/debian $codename contrib"; done \
  > "$apt/sources.list.d/more.list"
cat > "$apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: http://deb.example.org/debian
Suites: $codename $codename-updates
Components: main
SOURCES
got=$(debian_mirror "$apt")
check "one mirror named many times" "http://deb.example.org/debian" "$got"

apt=$scratch/deb822
mkdir -p "$apt/sources.list.d"
cat > "$apt/sources.list.d/debian.sources" <<SOURCES
Types: deb-src
URIs: http://src.example.org/debian
Suites: $codename

Types: deb
URIs: http://bin.example.org/debian http://other.example.org/debian
Suites: $codename
SOURCES
got=$(debian_mirror "$apt")
check "the first deb stanza's first URI" "http://bin.example.org/debian" "$got"

apt=$scratch/none
mkdir -p "$apt/sources.list.d"
echo "deb http://deb.example.org/debian not-$codename main" > "$apt/sources.list"
got=$(debian_mirror "$apt")
check "no source of the release" "" "$got"

[ "$failures" -eq 0 ] || exit 1
echo "debian_mirror: all cases hold"
