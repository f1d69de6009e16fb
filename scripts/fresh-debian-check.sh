#!/usr/bin/env bash
# Checks that the README's commands work on a fresh Debian 12: makes a minimal bookworm
# root with debootstrap (kept in ROOTDIR for reuse; remove it to start over), clones the
# current commit into it and runs a README command inside a chroot, timing it.
#
#   scripts/fresh-debian-check.sh ROOTDIR [test|demo]
#
# Needs root on a Debian host. Only committed work is checked. QUELT_* variables set on the
# host (e.g. QUELT_JOBS=2) are passed to the command inside the root.
set -euo pipefail
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOTDIR="${1:?usage: fresh-debian-check.sh ROOTDIR [test|demo]}"
WHAT="${2:-test}"
[ "$(id -u)" = 0 ] || { echo "fresh-debian-check: needs root (chroot, mounts)" >&2; exit 1; }

command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
MIRROR="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
MIRROR="${MIRROR:-http://deb.debian.org/debian}"
if [ ! -x "$ROOTDIR/bin/bash" ]; then
    echo "fresh-debian-check: debootstrap bookworm into $ROOTDIR"
    debootstrap --variant=minbase bookworm "$ROOTDIR" "$MIRROR" >/dev/null
fi
# The host's network setup (name servers, locally added certificate authorities and npm's
# use of the system's certificate bundle) is the machine's, not the project's: copy it.
cp /etc/resolv.conf "$ROOTDIR/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$ROOTDIR/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$ROOTDIR/usr/local/share/ca-certificates/"
    echo "cafile=/etc/ssl/certs/ca-certificates.crt" > "$ROOTDIR/etc/npmrc"
    [ -x "$ROOTDIR/usr/sbin/update-ca-certificates" ] && chroot "$ROOTDIR" update-ca-certificates >/dev/null
fi

mounted=()
cleanup() {
    local m
    for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
for m in proc sys dev dev/pts dev/shm; do
    mkdir -p "$ROOTDIR/$m"
    mount --bind "/$m" "$ROOTDIR/$m"
    mounted+=("$ROOTDIR/$m")
done

rm -rf "$ROOTDIR/src/quelt"
mkdir -p "$ROOTDIR/src"
git clone -q "$SRC" "$ROOTDIR/src/quelt"
case "$WHAT" in
    test) cmd="scripts/test.sh" ;;
    demo) cmd="scripts/demo.sh" ;;
    *) echo "fresh-debian-check: unknown command $WHAT" >&2; exit 1 ;;
esac
echo "fresh-debian-check: running '$cmd' in a fresh clone inside $ROOTDIR"
# The root starts from a clean environment; the project's own settings (QUELT_JOBS to size
# the build and test run like a smaller machine, QUELT_BUILD_DIR) are passed through.
pass=()
for v in $(compgen -v QUELT_); do pass+=("$v=${!v}"); done
start=$(date +%s)
chroot "$ROOTDIR" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${pass[@]}" bash -c "cd /src/quelt && $cmd"
echo "fresh-debian-check: '$cmd' passed in $(( $(date +%s) - start )) s"
