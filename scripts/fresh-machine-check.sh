#!/usr/bin/env bash
# Proves the set-up on a fresh Debian 12 (bookworm) or Debian 13 (trixie) machine: builds a minimal root (debootstrap
# minbase, plus what a real machine has that minbase lacks: apt sources (this machine's for its own release, the same
# mirror's for the other), a standard /etc/hosts, and a policy-rc.d that refuses to start services, as in a
# container), clones the current commit into it and runs the two README commands there
# as a newcomer types them, as root: scripts/test.sh, then scripts/run.sh; then scripts/package.sh, and the package
# goes onto a second fresh root with `apt-get install ./selvara-update_….deb` (its dependencies from the archive),
# where the installed programs run on the demo database. The roots run in network, process and mount namespaces of
# their own, so a Firebird server of this machine is neither seen nor touched; packages come in through a bridge on
# a UNIX socket (fresh-machine-bridge.py). Passes when the commands pass, run.sh prints the demo database's status
# and the installed package works.
#   fresh-machine-check.sh [--suite bookworm|trixie]   checks the committed HEAD of this repository (default bookworm)
#   fresh-machine-check.sh --setup-key                 prints the key of HEAD's set-up (what a pass is recorded for)
# In the fresh root, scripts/test.sh builds with warnings as errors (as CI does) and leaves the AddressSanitizer suites
# and the fuzzers to this machine's own scripts/test.sh: they test the code, the same on every release, and would
# double the time a fresh root takes; the packages they need are installed in the root all the same.
# The debootstrap base is kept as a tarball in SELVARA_FRESH_CACHE (default /var/cache/selvara-fresh-check), so a
# rerun spends its time on the project. A pass writes the set-up key into SELVARA_FRESH_STAMP (default
# /var/lib/selvara-ci/fresh-machine-check-SUITE.stamp); .ci/run checks a release again only when the key differs.
# Needs root; installs debootstrap when missing.
set -euo pipefail

me=fresh-machine-check.sh
repo=$(cd "$(dirname "$0")/.." && pwd)
cache="${SELVARA_FRESH_CACHE:-/var/cache/selvara-fresh-check}"
suite=bookworm
sources=/etc/apt/sources.list.d/debian.sources
bridge_port=3142

say() { echo "$me: $*" >&2; }
fail() { say "$@"; exit 1; }

# The set-up as committed in HEAD: the scripts that install, start the server, build, test and run, this check, and
# the dependency checks of the CMake files. Any change to them is a new key.
setup_key()
{
    {
        git -C "$repo" ls-tree -r HEAD -- scripts/install.sh scripts/firebird-server.sh scripts/test.sh \
            scripts/run.sh scripts/fuzz.sh scripts/make-db.sh scripts/make-demo-db.sh scripts/package.sh \
            scripts/firebird4-server.sh \
            scripts/fresh-machine-check.sh scripts/fresh-machine-bridge.py packaging/CMakeLists.txt
        git -C "$repo" grep -E '^[[:space:]]*(find_package|find_library|find_path|find_program|pkg_check_modules)' \
            HEAD -- '*CMakeLists.txt' '*.cmake' || true
    } | sha256sum | cut -d' ' -f1
}
if [ "${1:-}" = --setup-key ]; then
    setup_key
    exit 0
fi
usage="usage: $me [--suite bookworm|trixie] | --setup-key"
while [ $# -gt 0 ]; do
    case "$1" in
        --suite)
            [ $# -ge 2 ] || { say "$usage"; exit 2; }
            suite="$2"
            shift 2 ;;
        --suite=*) suite="${1#--suite=}"; shift ;;
        *) say "$usage"; exit 2 ;;
    esac
done
case "$suite" in
    bookworm | trixie) ;;
    *) say "unknown release $suite ($usage)"; exit 2 ;;
esac
stamp="${SELVARA_FRESH_STAMP:-/var/lib/selvara-ci/fresh-machine-check-$suite.stamp}"

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and namespaces)"
[ -r "$sources" ] || fail "no apt sources in $sources to give the fresh root"
host_suite=$(awk '/^Suites:/ { print $2; exit }' "$sources")
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || true)
[ -n "$python" ] || fail "needs python3 for the package bridge"
for tool in unshare ip chroot git pgrep findmnt; do
    command -v "$tool" >/dev/null || fail "needs $tool"
done
if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    # A new machine may not have read its package lists yet.
    apt_get() { env -u ISC_PASSWORD -u ISC_USER DEBIAN_FRONTEND=noninteractive apt-get "$@" >/dev/null; }
    apt_get install -y -q debootstrap || { apt_get update -q && apt_get install -y -q debootstrap; } \
        || fail "could not install debootstrap (see apt-get's messages above)"
fi
commit=$(git -C "$repo" rev-parse HEAD)
key=$(setup_key)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] \
    || say "the work tree has uncommitted changes; they are not part of the check (it takes HEAD)"
mirror=$(awk '/^URIs:/ { print $2; exit }' "$sources")
mirror="${mirror:-http://deb.debian.org/debian}"
# The hosts apt may reach through the bridge: those of this machine's sources.
mapfile -t hosts < <(awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' "$sources" \
    | sed -E 's#^[a-z]+://([^/:]+).*#\1#' | sort -u)

work=""
bridge_pid=""
ns_pid=""
cleanup()
{
    local rc=$?
    trap - EXIT INT TERM HUP
    [ "$rc" -gt 128 ] && say "interrupted; ending the fresh root's processes and removing it"
    # Everything inside the namespaces ends with its first process, and its mounts go with the mount namespace.
    # That process is the first of a PID namespace, which only SIGKILL ends from outside; unshare itself ignores
    # TERM and INT while it waits for it.
    if [ -n "$ns_pid" ]; then
        for pid in $(pgrep -P "$ns_pid" || true); do
            kill -KILL "$pid" 2>/dev/null || true
        done
    fi
    for pid in $ns_pid $bridge_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $ns_pid $bridge_pid; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$work" ] && [ -d "$work" ]; then
        if findmnt -rn -o TARGET | grep -qF "$work/"; then
            say "left $work in place: something is still mounted under it"
        else
            rm -rf --one-file-system "$work"
        fi
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

started=$(date +%s)
work=$(mktemp -d /var/tmp/selvara-fresh-check.XXXXXX)
root="$work/root"
mkdir "$root"

# The base: its name changes with the sources and with what is added to minbase here.
recipe="minbase $suite $mirror v2 $(sha256sum "$sources" | cut -c1-16)"
base="$cache/base-$suite-$(echo "$recipe" | sha256sum | cut -c1-16).tar.gz"
if [ -f "$base" ]; then
    say "fresh root from the cached base $base"
    tar -xzf "$base" -C "$root" --numeric-owner
else
    say "debootstrap $suite (minbase) from $mirror"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 \
        || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    rm -f "$root/etc/apt/sources.list"
    if [ "$suite" = "$host_suite" ]; then
        cp "$sources" "$root/etc/apt/sources.list.d/debian.sources"
    else
        printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n' "$mirror" "$suite" \
            "$suite" /usr/share/keyrings/debian-archive-keyring.gpg >"$root/etc/apt/sources.list.d/debian.sources"
    fi
    cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 0755 "$root/usr/sbin/policy-rc.d"
    rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*_*
    mkdir -p "$cache"
    tar -czf "$base.tmp.$$" -C "$root" --numeric-owner .
    mv -f "$base.tmp.$$" "$base"
    say "base cached in $base"
fi

# The second root, untouched until the package is installed on it.
root2="$work/root2"
mkdir "$root2"
tar -xzf "$base" -C "$root2" --numeric-owner

# apt reaches the package sources through the bridge: the namespace has only its own loopback.
for r in "$root" "$root2"; do
    printf 'Acquire::http::Proxy "http://127.0.0.1:%s";\n' "$bridge_port" \
        >"$r/etc/apt/apt.conf.d/01fresh-machine-bridge"
done
git clone -q "$repo" "$root/root/selvara"
git -C "$root/root/selvara" checkout -q --detach "$commit"
say "checking commit $commit"

bridge="$repo/scripts/fresh-machine-bridge.py"
cp "$bridge" "$work/bridge.py"
"$python" "$work/bridge.py" outside "$work/bridge.sock" "${hosts[@]}" &
bridge_pid=$!
for _ in $(seq 50); do [ -S "$work/bridge.sock" ] && break; sleep 0.1; done
[ -S "$work/bridge.sock" ] || fail "the package bridge did not start"

# Inside: the mounts a booted machine has, loopback up, the inner half of the bridge, then the two commands in the
# root with the environment of a login shell and nothing of this one.
inner=$(cat <<'EOF'
set -euo pipefail
mount --make-rprivate /
# The root a mount point of its own, as on a real machine: tests that make mount namespaces inside need one.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
ip link set lo up
"$python" "$work/bridge.py" inside "$bridge_port" "$work/bridge.sock" &
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$bridge_port") 2>/dev/null && break; sleep 0.1; done
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root/selvara && $1"
}
echo "=== scripts/test.sh"
in_root "CI=true SELVARA_SANITIZE=0 SELVARA_FUZZ_SECONDS=0 scripts/test.sh" || { echo "=== scripts/test.sh failed (exit $?)"; exit 1; }
echo "=== scripts/test.sh passed in $(($(date +%s) - started)) s"
echo "=== scripts/run.sh"
in_root scripts/run.sh | tee "$work/run.out" || { echo "=== scripts/run.sh failed"; exit 1; }
echo "=== scripts/package.sh"
in_root scripts/package.sh | tee "$work/package.out" || { echo "=== scripts/package.sh failed"; exit 1; }
deb=$(tail -n 1 "$work/package.out")
[ -f "$root$deb" ] || { echo "=== scripts/package.sh named no package ($deb)"; exit 1; }

echo "=== the package on a second fresh root"
mount --bind "$root2" "$root2"
mount -t proc proc "$root2/proc"
mount --rbind /dev "$root2/dev"
mount --make-rslave "$root2/dev"
mount -t tmpfs tmpfs "$root2/dev/shm"
mount -t tmpfs tmpfs "$root2/tmp"
mount -t tmpfs tmpfs "$root2/run"
cp "$root$deb" "$root2/root/"
mkdir -p "$root2/root/demo"
cp "$root/root/selvara/demo/SELVARA.FDB" "$root2/root/demo/SELVARA.FDB"
in_root2() {
    chroot "$root2" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root && $1"
}
install_started=$(date +%s)
in_root2 "apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$deb")" \
    || { echo "=== apt-get install of the package failed"; exit 1; }
echo "=== package installed with its dependencies in $(($(date +%s) - install_started)) s"
in_root2 "selvara-update-cli --version" || { echo "=== the installed selvara-update-cli --version failed"; exit 1; }
in_root2 "selvara-update-cli --database /root/demo/SELVARA.FDB status" | tee "$work/package-status.out" \
    || { echo "=== the installed selvara-update-cli status failed"; exit 1; }
grep -qF 'Актуализация "2026": ' "$work/package-status.out" || { echo "=== status printed no status"; exit 1; }
# From a folder without templates: the dry run finds them beside the program, through the link in /usr/bin.
in_root2 "cd /tmp && selvara-update-cli --database /root/demo/SELVARA.FDB update --dry-run >/dev/null" \
    || { echo "=== the installed update --dry-run failed"; exit 1; }
in_root2 "selvara-update-cli log --last 1" || { echo "=== the installed selvara-update-cli log failed"; exit 1; }
# The window, offscreen, for a moment: still running when timeout ends it (124).
window_rc=0
in_root2 "cd /root/demo && QT_QPA_PLATFORM=offscreen timeout 5 selvara-update /root/demo/SELVARA.FDB" || window_rc=$?
[ "$window_rc" -eq 124 ] || { echo "=== the installed window ended by itself (exit $window_rc)"; exit 1; }
echo "=== the installed window ran offscreen until stopped"
EOF
)
# A job started with & would ignore SIGINT, and the commands inside would inherit that: reset it.
root="$root" root2="$root2" work="$work" started="$started" python="$python" bridge_port="$bridge_port" env --default-signal=INT,QUIT \
    unshare --net --pid --mount --fork --kill-child bash -c "$inner" </dev/null &
ns_pid=$!
rc=0
wait "$ns_pid" || rc=$?
ns_pid=""

minutes() { local s=$(($(date +%s) - started)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
[ "$rc" -eq 0 ] || fail "FAILED on a fresh $suite root after $(minutes) (commit $commit)"
grep -qF 'База данни: ' "$work/run.out" && grep -qF 'Актуализация "2026": ' "$work/run.out" \
    || fail "FAILED: run.sh did not print the demo database's status (commit $commit)"
say "passed on a fresh $suite root in $(minutes) (commit $commit)"
mkdir -p "$(dirname "$stamp")"
printf '%s\npassed %s, commit %s\n' "$key" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$commit" >"$stamp.tmp.$$"
mv -f "$stamp.tmp.$$" "$stamp"
say "recorded the set-up key in $stamp"
