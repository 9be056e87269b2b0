#!/usr/bin/env bash
# Proves the README's test command on a fresh Debian 12: builds a minimal
# bookworm root with debootstrap, gives it this machine's apt sources and
# its locally added certificate authorities (so it reaches the same
# registries), puts a clone of this repository's committed HEAD in it
# (with ../shared beside it, read-only, when that folder exists; another
# place can be named with QUILLMERE_SHARED), mounts
# /proc, /sys and /dev, runs `bash scripts/test.sh` inside with chroot and
# reports how it went and how long set-up and tests took.
#
# Run by hand, as root, never by CI:
#   sudo bash scripts/fresh-debian.sh [ROOT]
# ROOT defaults to a new folder under /var/tmp and is kept afterwards (for
# a look at build/test/ inside); remove it with `rm -rf --one-file-system`.
# QUILLMERE_FRESH_CPUS=N limits the run to N processors (test.sh builds with
# as many jobs as it sees), to share a busy machine.
set -eEuo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/steps.sh"
steps_begin fresh-debian
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: run as root" >&2; exit 2; }
root=${1:-$(mktemp -d /var/tmp/quillmere-fresh.XXXXXX)}
mkdir -p "$root"
root=$(cd "$root" && pwd)

step="installing debootstrap"
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

step="finding the Debian mirror in the apt sources"
. "$here/scripts/debian-mirror.sh"
mirror=$(debian_mirror)
[ -n "$mirror" ] || { echo "fresh-debian: no Debian mirror found in the apt sources" >&2; exit 1; }

say() { echo "fresh-debian: $*"; }

step="building a minimal bookworm root in $root"
if [ ! -x "$root/usr/bin/apt-get" ]; then
  say "debootstrap --variant=minbase bookworm $root $mirror"
  start=$(date +%s)
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log"; exit 1; }
  say "root built in $(( $(date +%s) - start )) s"
fi

# The machine's apt sources, keys and proxy settings, its name servers and
# its own certificate authorities (installed into the root's bundle when
# set-up installs ca-certificates).
step="giving the root this machine's apt sources, keys and certificate authorities"
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/trusted.gpg.d" "$root/etc/apt/keyrings" "$root/usr/share/keyrings"
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp -a "$f" "$root/etc/apt/sources.list.d/"
done
cp -a /etc/apt/trusted.gpg.d/. "$root/etc/apt/trusted.gpg.d/" 2>/dev/null || true
cp -a /etc/apt/keyrings/. "$root/etc/apt/keyrings/" 2>/dev/null || true
for k in /usr/share/keyrings/*; do
  [ -e "$root$k" ] || cp -a "$k" "$root$k"
done
for f in /etc/apt/apt.conf.d/*; do
  grep -qi 'proxy' "$f" 2>/dev/null && cp -a "$f" "$root/etc/apt/apt.conf.d/"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp -L /etc/hosts "$root/etc/hosts"  # minbase has none: "localhost" would not resolve
mkdir -p "$root/usr/local/share/ca-certificates"
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true

# The repository as committed, and the shared fixtures beside it.
step="cloning the committed HEAD into $root/src/quillmere"
rm -rf "$root/src"
mkdir -p "$root/src"
git clone -q --no-hardlinks "$here" "$root/src/quillmere"
git -C "$root/src/quillmere" checkout -q "$(git -C "$here" rev-parse HEAD)"

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -R "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
}
trap cleanup EXIT
bind() {  # bind SOURCE TARGET [ro]
  mkdir -p "$2"
  mount --rbind "$1" "$2"
  mount --make-rslave "$2"
  [ "${3:-}" = ro ] && mount -o remount,bind,ro "$2"
  mounts+=("$2")
}
step="mounting /proc, /sys, /dev and the shared fixtures into the root"
mount -t proc proc "$root/proc"
mounts+=("$root/proc")
bind /sys "$root/sys"
bind /dev "$root/dev"
shared=${QUILLMERE_SHARED:-$here/../shared}
if [ -d "$shared" ]; then
  bind "$(cd "$shared" && pwd)" "$root/src/shared" ro
fi

cpus=()
if [ -n "${QUILLMERE_FRESH_CPUS:-}" ]; then
  cpus=(taskset -c "0-$((QUILLMERE_FRESH_CPUS - 1))")
fi
say "running 'bash scripts/test.sh' in $root/src/quillmere (machine load $(cut -d' ' -f1-3 /proc/loadavg))"
start=$(date +%s)
step="running the tests in the root"
# The run's own status is reported below, not by the step trap.
set +e
trap - ERR
"${cpus[@]}" chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} \
  bash -c 'cd /src/quillmere && bash scripts/test.sh' 2>&1 | tee "$root.test.log"
status=${PIPESTATUS[0]}
set -e
took=$(( $(date +%s) - start ))
if [ "$status" -eq 0 ]; then
  say "PASSED: set-up and every test in ${took} s (log $root.test.log)"
else
  say "FAILED with status $status after ${took} s (log $root.test.log)"
fi
exit "$status"
