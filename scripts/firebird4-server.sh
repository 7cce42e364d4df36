#!/usr/bin/env bash
# A Firebird 4.0 server for the tests, from Debian 13's own packages (firebird4.0-server), next to the Firebird 3
# server of this machine. It runs in a Debian 13 root of its own (debootstrap minbase, kept between runs), shares
# this machine's network and listens on 127.0.0.1 on a port of its own; the folders named with --share are
# bind-mounted at the same paths inside, so both servers see the same file names. The server keeps the package's
# defaults (Srp256 logins, wire encryption required); its SYSDBA password is the configured one (ISC_PASSWORD,
# default masterkey), given to the package's installer as its preseeded answer.
#   firebird4-server.sh start [--share DIR]...  starts it unless it runs (making the root first when there is none)
#   firebird4-server.sh stop                    stops the server this script started
#   firebird4-server.sh status                  says whether it runs, where and what it shares (exit 0 running, 1 not)
#   firebird4-server.sh tool PROGRAM [ARG]...   runs a program of the root (its Firebird 4 gbak, isql-fb, gfix,
#                                               fbsvcmgr, ...) beside the running server: same shared folders, the
#                                               credential variables passed on
# Settings: SELVARA_FB4_PORT (3054), SELVARA_FB4_CACHE (/var/cache/selvara-firebird4: the root), SELVARA_FB4_MIRROR
# (http://deb.debian.org/debian). Downloads go through http_proxy, or else through apt's own configured proxy.
# Needs root (debootstrap, chroot and namespaces); installs debootstrap when missing. No password is ever printed.
set -euo pipefail

me=firebird4-server.sh
port="${SELVARA_FB4_PORT:-3054}"
cache="${SELVARA_FB4_CACHE:-/var/cache/selvara-firebird4}"
mirror="${SELVARA_FB4_MIRROR:-http://deb.debian.org/debian}"
suite=trixie
# Changes whenever the way the root is made changes, so that an older root is not taken for a current one.
recipe=v1
root="$cache/$suite-$recipe"
state=/run/selvara-firebird4
pidfile="$state/$port.pid"
sharesfile="$state/$port.shares"
logfile="$state/$port.log"
password="${ISC_PASSWORD:-masterkey}"

say() { echo "$me: $*" >&2; }
fail() { say "$@"; exit 1; }
usage() { sed -n '/^#   firebird4-server.sh/,/^# Settings/p' "$0" | sed '$d; s/^# //' >&2; exit 2; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# The process that holds the server's namespaces (the unshare this script started), when it still runs.
running_pid()
{
    local pid
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [ -e "/proc/$pid" ] || return 1
    # A reused process number is not the server: its command line names the root.
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$root" || return 1
    echo "$pid"
}

# The processes whose parent is $1 (from /proc: a minimal system has no pgrep).
children_of()
{
    local stat
    for stat in /proc/[0-9]*/stat; do
        [ "$(sed -E 's/^.*\) [A-Za-z] ([0-9]+) .*$/\1/' "$stat" 2>/dev/null)" = "$1" ] || continue
        stat=${stat#/proc/}
        echo "${stat%/stat}"
    done
}

# The first process inside the server's namespaces (the guardian), whose mounts and root the tools join.
inner_pid()
{
    local pid
    pid=$(running_pid) || return 1
    children_of "$pid" | head -n 1
}

# An apt proxy from this machine's configuration, for debootstrap and apt inside the root (both read http_proxy).
use_proxy()
{
    [ -n "${http_proxy:-}" ] && return 0
    local proxy
    proxy=$(apt-config dump 2>/dev/null | sed -n -E 's/^Acquire::http::Proxy "([^"]+)";$/\1/p' | head -n 1)
    case "$proxy" in
        http://*) export http_proxy="$proxy" ;;
    esac
}

need_root() { [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and namespaces)"; }

# Runs a command in the root as root, in mount and process namespaces of its own (its /proc and /dev there).
in_root()
{
    unshare --mount --pid --fork --kill-child --mount-proc="$root.new/proc" \
        sh -c 'mount --rbind /dev "$1/dev" && r=$1 && shift && exec chroot "$r" "$@"' sh "$root.new" \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        ${http_proxy:+http_proxy="$http_proxy"} "$@"
}

make_root()
{
    [ -f "$root/.complete" ] && return 0
    local started log
    started=$(date +%s)
    if ! command -v debootstrap >/dev/null; then
        say "installing debootstrap"
        apt_get() { env -u ISC_PASSWORD -u ISC_USER DEBIAN_FRONTEND=noninteractive apt-get "$@" >/dev/null; }
        apt_get install -y -q debootstrap || { apt_get update -q && apt_get install -y -q debootstrap; } \
            || fail "could not install debootstrap (see apt-get's messages above)"
    fi
    for tool in unshare chroot nsenter flock setsid; do
        command -v "$tool" >/dev/null || fail "needs $tool"
    done
    use_proxy
    mkdir -p "$cache"
    rm -rf --one-file-system "$root.new"
    log="$cache/make-root.log"
    say "making the Firebird 4 root in $root: debootstrap $suite (minbase) from $mirror${http_proxy:+ through $http_proxy}"
    debootstrap --variant=minbase "$suite" "$root.new" "$mirror" >"$log" 2>&1 \
        || { tail -n 20 "$log" >&2; fail "debootstrap failed (whole log: $log)"; }
    echo "deb $mirror $suite main" >"$root.new/etc/apt/sources.list"
    # What a real machine has and minbase lacks; the server's "localhost" needs it.
    cat >"$root.new/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
EOF
    # The package must not start a server of its own while it is installed.
    printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
    chmod 0755 "$root.new/usr/sbin/policy-rc.d"
    say "installing firebird4.0-server in the root"
    # The password reaches debconf on its standard input, never on a command line. The installer skips SYSDBA when
    # ISC_PASSWORD in its environment already equals the new password: in_root passes none.
    printf 'firebird4.0-server shared/firebird/sysdba_password/first_install password %s\n' "$password" \
        | in_root debconf-set-selections \
        || fail "could not preseed the package's SYSDBA password"
    { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends firebird4.0-server; } \
        >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "installing firebird4.0-server failed (whole log: $log)"; }
    # The package lists and caches are of no use once the server is installed.
    rm -rf "$root.new"/var/cache/apt/* "$root.new"/var/lib/apt/lists/*_*
    [ -x "$root.new/usr/sbin/fbguard" ] || fail "the root has no /usr/sbin/fbguard after the install (log: $log)"
    touch "$root.new/.complete"
    mv "$root.new" "$root"
    say "root made in $(($(date +%s) - started)) s"
}

# The port and the listening address, rewritten at each start: the packaged firebird.conf ends with
# "include service-port.conf", which wins over any port set above it, and binds to "localhost", which is ::1 first.
configure()
{
    local conf="$root/etc/firebird/4.0/firebird.conf"
    [ -f "$conf" ] || fail "the root has no $conf: remove $root and start again to make it anew"
    echo "RemoteServicePort = $port" >"$root/etc/firebird/4.0/service-port.conf"
    sed -i -E '0,/^[[:space:]]*RemoteBindAddress[[:space:]]*=.*$/s//RemoteBindAddress = 127.0.0.1/' "$conf"
}

start()
{
    local shares=() share pid known ok
    while [ $# -gt 0 ]; do
        case "$1" in
            --share)
                [ $# -ge 2 ] || usage
                [ -d "$2" ] || fail "no folder $2 to share"
                share=$(cd "$2" && pwd -P)
                [ "$share" != / ] || fail "sharing / is not supported: name the test folder"
                shares+=("$share")
                shift 2
                ;;
            *) usage ;;
        esac
    done
    if pid=$(running_pid); then
        # Running already: fine when it shares what is asked (no root needed to use it).
        for share in "${shares[@]}"; do
            ok=0
            while IFS= read -r known; do
                [ -n "$known" ] || continue
                case "$share/" in "$known"/*) ok=1 ;; esac
            done <"$sharesfile"
            [ "$ok" = 1 ] || fail "the Firebird 4 server on 127.0.0.1:$port (pid $pid) does not share $share (it shares: $(paste -sd' ' "$sharesfile")); stop it ($me stop) and start it again with --share $share"
        done
        port_open || fail "the Firebird 4 server (pid $pid) runs but 127.0.0.1:$port does not answer; see $logfile and $root/var/log/firebird/, or stop it and start again"
        return 0
    fi
    if port_open; then
        fail "something else already answers on 127.0.0.1:$port; free the port or choose another with SELVARA_FB4_PORT"
    fi
    need_root
    mkdir -p "$state"
    make_root
    configure
    local ids uid gid
    ids=$(awk -F: '$1 == "firebird" { print $3 ":" $4 }' "$root/etc/passwd")
    [ -n "$ids" ] || fail "the root has no firebird user: remove $root and start again to make it anew"
    uid=${ids%:*}
    gid=${ids#*:}
    install -d -o "$uid" -g "$gid" -m 0770 "$root/run/firebird4.0" "$root/run/firebird4.0/lock"
    # A guard file left by an earlier start under another user makes the next start fail.
    rm -f "$root/run/firebird4.0/fb_guard" "$root/run/firebird4.0/firebird.pid"
    printf '%s\n' "${shares[@]}" >"$sharesfile"
    # Inside: /dev and each shared folder at its own path, then the guardian as the root's firebird user. It is the
    # first process of the PID namespace: when it ends, everything of the server ends with it. Its lock files stay in
    # the root, apart from the Firebird 3 server's in this machine's /tmp.
    local inner='set -e
r=$1; shift
mount --rbind /dev "$r/dev"
for s in "$@"; do mkdir -p "$r$s"; mount --rbind "$s" "$r$s"; done
exec chroot --userspec="$UIDGID" "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 LC_ALL=C.UTF-8 FIREBIRD_LOCK=/run/firebird4.0/lock \
    /usr/sbin/fbguard -forever -pidfile /run/firebird4.0/firebird.pid'
    UIDGID="$ids" setsid unshare --mount --pid --fork --kill-child --mount-proc="$root/proc" \
        sh -c "$inner" sh "$root" "${shares[@]}" </dev/null >"$logfile" 2>&1 9>&- &
    echo $! >"$pidfile"
    for _ in $(seq 150); do
        port_open && break
        if ! running_pid >/dev/null; then
            say "the Firebird 4 server did not start; its output:"
            sed 's/^/    /' "$logfile" >&2
            tail -n 5 "$root/var/log/firebird/firebird4.0.log" 2>/dev/null | sed 's/^/    /' >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    port_open || { stop_server; fail "the Firebird 4 server did not listen on 127.0.0.1:$port within 15 s; stopped it"; }
    local out
    if ! out=$(run_tool fbsvcmgr "127.0.0.1/$port:service_mgr" info_server_version 2>&1); then
        say "the Firebird 4 server refuses the configured login (ISC_USER sysdba, password from ISC_PASSWORD):"
        grep -v -F -e "$password" <<<"$out" | sed 's/^/    /' >&2 || true
        say "its SYSDBA password was given when its root was made; to make the root anew with the current one: $me stop; rm -rf $root; $me start"
        exit 1
    fi
    say "Firebird 4 server (${out##*version: }) on 127.0.0.1:$port, pid $(cat "$pidfile"), sharing ${shares[*]:-nothing}"
}

stop_server()
{
    local pid inner
    pid=$(running_pid) || { rm -f "$pidfile" "$sharesfile"; return 0; }
    # TERM to the server proper is a normal shutdown: the guardian does not restart it and ends too, and with it
    # the namespace. The guardian itself, the namespace's first process, would ignore a TERM from outside.
    inner=$(children_of "$pid" | head -n 1 || true)
    if [ -n "$inner" ]; then
        for child in $(children_of "$inner"); do kill -TERM "$child" 2>/dev/null || true; done
    fi
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && [ -n "$inner" ]; then
        say "the server did not end within 10 s of TERM; killing it"
        kill -KILL "$inner" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    kill -0 "$pid" 2>/dev/null && fail "the server's process $pid did not end"
    rm -f "$pidfile" "$sharesfile"
}

# Runs a program of the root beside the server: in its mount namespace (shared folders at their paths) and its
# root, as root, with the credential variables and nothing else of this environment.
run_tool()
{
    local inner
    inner=$(inner_pid) || fail "the Firebird 4 server does not run ($me start)"
    [ $# -ge 1 ] || usage
    case "$1" in */*) fail "name a program of the root's /usr/bin, not a path" ;; esac
    nsenter --target "$inner" --mount --root --wd -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 FIREBIRD_LOCK=/run/firebird4.0/lock \
        ISC_USER="${ISC_USER:-sysdba}" ISC_PASSWORD="$password" "$@"
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
    start)
        # One start at a time; without root only a running server can be used, and that needs no lock.
        if [ "$(id -u)" -eq 0 ]; then
            mkdir -p "$state"
            exec 9>>"$state/$port.lock"
            flock 9
        fi
        start "$@"
        ;;
    stop)
        [ $# -eq 0 ] || usage
        need_root
        mkdir -p "$state"
        exec 9>>"$state/$port.lock"
        flock 9
        if running_pid >/dev/null; then
            stop_server
            say "stopped the Firebird 4 server on 127.0.0.1:$port"
        else
            rm -f "$pidfile" "$sharesfile"
            say "no Firebird 4 server started by this script runs on port $port"
        fi
        ;;
    status)
        [ $# -eq 0 ] || usage
        if pid=$(running_pid); then
            answer=no
            port_open && answer=yes
            echo "running: pid $pid, 127.0.0.1:$port (answers: $answer), root $root, shares: $(paste -sd' ' "$sharesfile")"
        else
            echo "not running (port $port, root $root$([ -f "$root/.complete" ] || echo ', not made yet'))"
            exit 1
        fi
        ;;
    tool)
        need_root
        run_tool "$@"
        ;;
    *) usage ;;
esac
