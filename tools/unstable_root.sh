#!/usr/bin/env bash
# A Debian-unstable root with CPython 3.14 and 3.15 (release and debug builds), for the sessions
# of interpreters that this machine's own C library is too old to run.
#
#   tools/unstable_root.sh ensure        make the root if it is missing or older than a week
#   tools/unstable_root.sh run DIR CMD…  run CMD inside the root, with DIR bound at the same path
#   tools/unstable_root.sh path          print where the root lives
#
# The root is cached outside the clone (VANZEL_ROOT_CACHE, default /var/cache/vanzel). Inside it,
# /opt/nox holds nox (on python3.14) and /opt/pyX.Y a venv of each interpreter with pip. `run`
# mounts /proc, /dev and DIR for the command only and unmounts them however it ends.
#
# Exit codes of `ensure` besides 0: 3 this user cannot make a root (not root), 5 Debian's
# packages cannot be reached; anything else is a failure while making it.
set -euo pipefail

CACHE=${VANZEL_ROOT_CACHE:-/var/cache/vanzel}
ROOT="$CACHE/unstable-root"
STAMP="$ROOT/.vanzel-ready"
MAX_AGE_DAYS=7
MIRROR=${VANZEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
VERSIONS=(3.14 3.15)
PACKAGES=(g++ cmake make git ca-certificates binutils)
for v in "${VERSIONS[@]}"; do
    PACKAGES+=("python$v" "python$v-dev" "python$v-venv" "python$v-dbg")
done

# What the root is made of; a root made from anything else is made anew.
RECIPE="layout 1: ${PACKAGES[*]}"

fresh() {
    [[ -f "$STAMP" ]] && [[ "$(cat "$STAMP")" == "$RECIPE" ]] &&
        [[ -z "$(find "$STAMP" -mtime +"$MAX_AGE_DAYS" -print)" ]]
}

# Mount points made by `with_mounts`, unmounted in reverse order.
MOUNTED=()
unmount_all() {
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
        umount -R "${MOUNTED[i]}" 2>/dev/null || umount -R -l "${MOUNTED[i]}" 2>/dev/null || true
    done
    MOUNTED=()
}

# with_mounts ROOTDIR BIND_DIR CMD…: CMD run by chroot in ROOTDIR with /proc, /dev and BIND_DIR.
with_mounts() {
    local root=$1 bind=$2
    shift 2
    trap unmount_all EXIT
    mount -t proc proc "$root/proc" && MOUNTED+=("$root/proc")
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && MOUNTED+=("$root/dev")
    if [[ -n "$bind" ]]; then
        mkdir -p "$root$bind"
        mount --bind "$bind" "$root$bind" && MOUNTED+=("$root$bind")
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    local status=0
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        VANZEL_INSIDE_ROOT=1 ${CI:+CI=$CI} "$@" || status=$?
    unmount_all
    trap - EXIT
    return $status
}

ensure() {
    fresh && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "unstable_root: making the root needs the root user" >&2
        return 3
    fi
    if ! python3 -c "import urllib.request as u; u.urlopen('$MIRROR/dists/unstable/Release', timeout=20)" \
        2>/dev/null; then
        echo "unstable_root: Debian's packages cannot be reached at $MIRROR" >&2
        return 5
    fi
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null
    fi
    mkdir -p "$CACHE"
    local building="$CACHE/unstable-root.building"
    [[ -d "$building" ]] && umount -R -l "$building"/{proc,dev} 2>/dev/null || true
    rm -rf "$building"
    local include
    include=$(IFS=,; echo "${PACKAGES[*]}")
    echo "unstable_root: making $ROOT (about two minutes)" >&2
    debootstrap --variant=minbase --include="$include" unstable "$building" "$MIRROR" \
        >"$CACHE/debootstrap.log" 2>&1 || {
        echo "unstable_root: debootstrap failed; see $CACHE/debootstrap.log" >&2
        tail -20 "$CACHE/debootstrap.log" >&2
        return 4
    }
    # pip inside the root checks certificates against this machine's bundle.
    cp /etc/ssl/certs/ca-certificates.crt "$building/etc/ssl/certs/ca-certificates.crt"
    local setup="python3.14 -m venv /opt/nox && /opt/nox/bin/pip install -q nox"
    for v in "${VERSIONS[@]}"; do
        setup+=" && python$v -m venv /opt/py$v && /opt/py$v/bin/pip install -q --upgrade pip"
    done
    with_mounts "$building" "" /bin/sh -c "$setup"
    echo "$RECIPE" >"$building/.vanzel-ready"
    rm -rf "$ROOT"
    mv "$building" "$ROOT"
}

case "${1:-}" in
    ensure) ensure ;;
    path) echo "$ROOT" ;;
    run)
        shift
        dir=$1
        shift
        ensure
        with_mounts "$ROOT" "$dir" "$@"
        ;;
    *)
        echo "usage: $0 ensure | path | run DIR CMD..." >&2
        exit 2
        ;;
esac
