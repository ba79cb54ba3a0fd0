#!/usr/bin/env bash
# A Debian-unstable root with CPython 3.14 and 3.15 (release and debug builds), for the test
# sessions of interpreters that this machine's own C library is too old to run.
#
#   tools/unstable_root.sh ensure        make the root if it is missing or older than a week
#   tools/unstable_root.sh path          print where the root lives
#   tools/unstable_root.sh run DIR CMD…  run CMD inside the root, with DIR bound at the same path
#
# The root is cached outside the clone (VANZEL_ROOT_CACHE, default /var/cache/vanzel). `run`
# mounts /proc, /dev and DIR for the command only and unmounts them however it ends.
set -euo pipefail

CACHE=${VANZEL_ROOT_CACHE:-/var/cache/vanzel}
ROOT="$CACHE/unstable-root"
STAMP="$ROOT/.vanzel-ready"
MAX_AGE_DAYS=7
MIRROR=${VANZEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
PACKAGES=(
    python3.14 python3.14-dev python3.14-venv python3.14-dbg
    python3.15 python3.15-dev python3.15-venv python3.15-dbg
    g++ cmake make git ca-certificates
)

fresh() {
    [[ -f "$STAMP" ]] && [[ -z "$(find "$STAMP" -mtime +"$MAX_AGE_DAYS" -print)" ]]
}

ensure() {
    fresh && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "unstable_root: making the root needs the root user" >&2
        return 3
    fi
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null
    fi
    mkdir -p "$CACHE"
    local building="$CACHE/unstable-root.building"
    rm -rf "$building"
    local include
    include=$(IFS=,; echo "${PACKAGES[*]}")
    debootstrap --variant=minbase --include="$include" unstable "$building" "$MIRROR" \
        >"$CACHE/debootstrap.log" 2>&1 || {
        echo "unstable_root: debootstrap failed; see $CACHE/debootstrap.log" >&2
        tail -20 "$CACHE/debootstrap.log" >&2
        return 4
    }
    # pip inside the root checks certificates against this machine's bundle.
    cp /etc/ssl/certs/ca-certificates.crt "$building/etc/ssl/certs/ca-certificates.crt"
    cp /etc/resolv.conf "$building/etc/resolv.conf" 2>/dev/null || true
    touch "$building/.vanzel-ready"
    rm -rf "$ROOT"
    mv "$building" "$ROOT"
}

run() {
    local dir=$1
    shift
    ensure
    local mounts=()
    cleanup() {
        local i
        for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
            umount -l "${mounts[i]}" 2>/dev/null || true
        done
    }
    trap cleanup EXIT
    mount -t proc proc "$ROOT/proc" && mounts+=("$ROOT/proc")
    mount --rbind /dev "$ROOT/dev" && mount --make-rslave "$ROOT/dev" && mounts+=("$ROOT/dev")
    mkdir -p "$ROOT$dir"
    mount --bind "$dir" "$ROOT$dir" && mounts+=("$ROOT$dir")
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    local status=0
    chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
        LANG=C.UTF-8 ${CI:+CI=$CI} "$@" || status=$?
    cleanup
    trap - EXIT
    return $status
}

case "${1:-}" in
    ensure) ensure ;;
    path) echo "$ROOT" ;;
    run) shift; run "$@" ;;
    *) echo "usage: $0 ensure | path | run DIR CMD..." >&2; exit 2 ;;
esac
