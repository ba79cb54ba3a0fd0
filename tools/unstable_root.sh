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
# mounts /proc, /dev and DIR for the command only and unmounts them however it ends: normally,
# on an error, or killed by SIGINT, SIGTERM or SIGHUP (the command inside is ended first). A run
# killed by SIGKILL leaves them; the next `ensure` or `run` removes them.
#
# `ensure` and `run` hold a lock on $VANZEL_ROOT_CACHE/unstable-root.lock from start to end: a
# second one waits until the first has made the root or its command has ended.
#
# The root's packages come from the Debian archive that this machine's apt already uses (the
# first of /etc/apt/sources.list.d/*.sources, then /etc/apt/sources.list, that serves unstable),
# or from VANZEL_DEBIAN_MIRROR when it is set.
#
# Exit codes of `ensure` besides 0: 3 this user cannot make a root (not root), 5 Debian's
# packages cannot be reached (no archive in the apt configuration, or none serves unstable);
# anything else is a failure while making it.
set -euo pipefail

CACHE=${VANZEL_ROOT_CACHE:-/var/cache/vanzel}
ROOT="$CACHE/unstable-root"
STAMP="$ROOT/.vanzel-ready"
LOCK="$CACHE/unstable-root.lock"
MAX_AGE_DAYS=7
VERSIONS=(3.14 3.15)
# pkgconf: the host package's tests build a host from its .pc file.
PACKAGES=(g++ cmake make git ca-certificates binutils pkgconf)
for v in "${VERSIONS[@]}"; do
    PACKAGES+=("python$v" "python$v-dev" "python$v-venv" "python$v-dbg")
done

# What the root is made of; a root made from anything else is made anew.
RECIPE="layout 1: ${PACKAGES[*]}"

fresh() {
    [[ -f "$STAMP" ]] && [[ "$(cat "$STAMP")" == "$RECIPE" ]] &&
        [[ -z "$(find "$STAMP" -mtime +"$MAX_AGE_DAYS" -print)" ]]
}

# Holds the lock on fd 9 until this process ends (the command inside the root inherits it, so a
# command outliving this process still keeps others out). A user who cannot create the lock file
# cannot make or enter the root either, and goes on without it to be told so.
take_lock() {
    if [[ -w "$CACHE" ]] || { [[ $(id -u) -eq 0 ]] && mkdir -p "$CACHE"; }; then
        exec 9>>"$LOCK"
    elif [[ -r "$LOCK" ]]; then
        exec 9<"$LOCK"
    else
        return 0
    fi
    if ! flock -n 9; then
        echo "unstable_root: waiting while another command makes or uses the root ($LOCK)" >&2
        flock 9
    fi
}

# The Debian archive to make the root from: VANZEL_DEBIAN_MIRROR, else the first archive of this
# machine's apt configuration that serves unstable. Prints it, or says why there is none.
debian_archive() {
    python3 - "${VANZEL_DEBIAN_MIRROR:-}" <<'PY'
import glob, re, sys, urllib.request

def deb822(path):
    """The URIs of the enabled `deb` stanzas of a .sources file that name a release suite."""
    stanzas, fields, last = [], {}, None
    for line in open(path, encoding="utf-8", errors="replace").read().splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, last = {}, None
        elif line[0] in " \t" and last:
            fields[last] += " " + line.strip()
        elif ":" in line:
            last, value = line.split(":", 1)
            last = last.strip().lower()
            fields[last] = value.strip()
    for f in stanzas:
        if "deb" in f.get("types", "").split() and f.get("enabled", "yes").lower() != "no" and any(
            release(s) for s in f.get("suites", "").split()
        ):
            yield from f.get("uris", "").split()

def one_line(path):
    """The URIs of the `deb` lines of a sources.list that name a release suite."""
    for line in open(path, encoding="utf-8", errors="replace"):
        line = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(line) >= 3 and line[0] == "deb" and release(line[2]):
            yield line[1]

def release(suite):
    """A suite of the archive itself, not of its security, updates or backports parts."""
    return re.fullmatch(r"[a-z]+", suite) is not None

def serves_unstable(uri):
    try:
        urllib.request.urlopen(f"{uri}/dists/unstable/Release", timeout=20).close()
        return True
    except Exception:
        return False

override = sys.argv[1].rstrip("/")
if override:
    candidates, where = [override], "VANZEL_DEBIAN_MIRROR"
else:
    candidates = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        candidates += deb822(path)
    for path in glob.glob("/etc/apt/sources.list"):
        candidates += one_line(path)
    candidates = [c.rstrip("/") for c in dict.fromkeys(candidates) if re.match(r"https?://", c)]
    where = "/etc/apt/sources.list.d/*.sources and /etc/apt/sources.list"
if not candidates:
    sys.exit(f"unstable_root: no Debian archive in {where}; set VANZEL_DEBIAN_MIRROR to one")
for uri in candidates:
    if serves_unstable(uri):
        print(uri)
        sys.exit(0)
sys.exit(f"unstable_root: Debian's packages cannot be reached: none of {', '.join(candidates)} "
         f"(from {where}) serves unstable")
PY
}

# Mount points made by `with_mounts`, unmounted in reverse order; the command running inside.
MOUNTED=()
INSIDE=
unmount_all() {
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
        umount -R "${MOUNTED[i]}" 2>/dev/null || umount -R -l "${MOUNTED[i]}" 2>/dev/null || true
    done
    MOUNTED=()
}

# Killed by SIGNAL: ends the command inside (its whole process group: SIGTERM, then SIGKILL to
# what is left once its first process has ended or ten seconds have passed), unmounts, and dies
# of the same signal (or exits with 128 + its number where this script was started with it
# ignored).
# shellcheck disable=SC2329 # called by the traps below
on_signal() {
    local signal=$1 killer
    trap '' INT TERM HUP
    if [[ -n "$INSIDE" ]]; then
        kill -TERM -- "-$INSIDE" 2>/dev/null || true
        (sleep 10 && kill -KILL -- "-$INSIDE") 9>&- 2>/dev/null &
        killer=$!
        wait "$INSIDE" 2>/dev/null || true
        kill "$killer" 2>/dev/null || true
        kill -KILL -- "-$INSIDE" 2>/dev/null || true
    fi
    unmount_all
    trap - EXIT "$signal"
    kill -"$signal" $$
    exit $((128 + $(kill -l "$signal")))
}
trap unmount_all EXIT
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

# Mounts under ROOTDIR that no command uses any more: only a run killed by SIGKILL leaves them,
# and this process holds the lock. Deepest first (/proc/mounts escapes blanks; ROOTDIR has none).
unmount_stale() {
    local point
    awk -v under="$1/" 'index($2, under) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r point; do
            umount -l "$point" 2>/dev/null || true
        done
}

# with_mounts ROOTDIR BIND_DIR CMD…: CMD run by chroot in ROOTDIR with /proc, /dev and BIND_DIR.
# The command runs in a session of its own (a signal to this script reaches the whole of it
# through `on_signal`), with SIGINT and SIGQUIT as this script got them.
with_mounts() {
    local root=$1 bind=$2
    shift 2
    unmount_stale "$root"
    mount -t proc proc "$root/proc" && MOUNTED+=("$root/proc")
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && MOUNTED+=("$root/dev")
    if [[ -n "$bind" ]]; then
        mkdir -p "$root$bind"
        mount --bind "$bind" "$root$bind" && MOUNTED+=("$root$bind")
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    local status=0
    (
        trap - INT QUIT
        exec setsid chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
            LANG=C.UTF-8 VANZEL_INSIDE_ROOT=1 ${CI:+CI=$CI} "$@"
    ) &
    INSIDE=$!
    wait "$INSIDE" || status=$?
    INSIDE=
    unmount_all
    return $status
}

ensure() {
    fresh && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "unstable_root: making the root needs the root user" >&2
        return 3
    fi
    local mirror
    mirror=$(debian_archive) || return 5
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null
    fi
    mkdir -p "$CACHE"
    local building="$CACHE/unstable-root.building"
    unmount_stale "$building"
    rm -rf "$building"
    local include
    include=$(IFS=,; echo "${PACKAGES[*]}")
    echo "unstable_root: making $ROOT from $mirror (about two minutes)" >&2
    debootstrap --variant=minbase --include="$include" unstable "$building" "$mirror" \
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
    unmount_stale "$ROOT"
    rm -rf "$ROOT"
    mv "$building" "$ROOT"
}

# Bash reads a script as it runs it: with the whole work in `main` and the exit on the line that
# calls it, editing this file while a long command runs inside the root cannot change what the
# running copy does next.
main() {
    case "${1:-}" in
        ensure)
            take_lock
            ensure
            ;;
        path) echo "$ROOT" ;;
        run)
            shift
            dir=$1
            shift
            take_lock
            ensure
            with_mounts "$ROOT" "$dir" "$@"
            ;;
        *)
            echo "usage: $0 ensure | path | run DIR CMD..." >&2
            exit 2
            ;;
    esac
}

main "$@"; exit
