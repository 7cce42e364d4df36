#!/usr/bin/env bash
# Makes sure a Firebird 3 server answers on 127.0.0.1:3050 and accepts the configured login (ISC_USER and
# ISC_PASSWORD, default sysdba/masterkey), or stops with a message that says what to do.
#  - A running server that accepts the login is used as it is.
#  - A running server that this script did not start is never stopped or changed, except one that install.sh
#    has just installed, whose set-up is finished here.
#  - A server started here listens on 127.0.0.1, and gets the configured SYSDBA password when its security
#    database has no SYSDBA user yet (what the package leaves where it could not start the server).
# No password is ever printed.
# On Debian 13 the Firebird programs are wrappers that run version 4.0 whenever it is installed: every one run here
# is told to run 3.0. There the 4.0 packages may take port 3050 first and leave the 3.0 server 3051 (its
# service-port.conf); a 3.0 server that install.sh has just installed is moved to 3050 when nothing else holds it.
set -euo pipefail
export FIREBIRD_VERSION=3.0

me=firebird-server.sh
user="${ISC_USER:-sysdba}"
password="${ISC_PASSWORD:-masterkey}"
conf_dir=/etc/firebird/3.0
conf="$conf_dir/firebird.conf"
password_file="$conf_dir/SYSDBA.password"
security_db=/var/lib/firebird/3.0/system/security3.fdb
fresh_marker=/var/lib/firebird/3.0/.installed-by-selvara-setup
pidfile=/run/firebird3.0/firebird.pid
log=/var/log/firebird/firebird3.0.log
port_conf="$conf_dir/service-port.conf"

say() { echo "$me: $*" >&2; }
fail() { say "$@"; exit 1; }
is_root() { [ "$(id -u)" -eq 0 ]; }
port_open() { (exec 3<>"/dev/tcp/$1/${2:-3050}") 2>/dev/null; }
sql_quote() { printf "%s" "${1//\'/\'\'}"; }

work=$(mktemp -d)
chmod 0777 "$work"
trap 'rm -rf "$work"' EXIT

# Logs in over the server and creates and drops a scratch database. Leaves the server's answer in $work/out.
# Returns 0 on success, 1 on a refusal, 124 when nothing answered in time.
probe_login()
{
    local probe="$work/probe.fdb" rc=0
    rm -f "$probe"
    # In a subshell, so that a killed isql-fb leaves no job notice on the terminal.
    (printf "create database '127.0.0.1:%s' user '%s' password '%s'; drop database;\n" \
        "$(sql_quote "$probe")" "$(sql_quote "$user")" "$(sql_quote "$password")" \
        | timeout -k 5 30 isql-fb -q >"$work/out" 2>&1) 2>/dev/null || rc=$?
    [ "$rc" -eq 0 ] && return 0
    # isql-fb waiting on a peer that never answers may not end on TERM: then timeout kills it (137).
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && return 124
    return 1
}

# The server's answer, without any line that could hold the password.
show_refusal() { grep -v -F -e "$password" "$work/out" | grep -v '^[[:space:]]*$' | sed 's/^/    /' >&2 || true; }

# Who holds the port, as far as the system tells (empty when it cannot).
port_holder()
{
    command -v ss >/dev/null || return 0
    ss -ltnpH 'sport = :3050' 2>/dev/null | grep -o 'users:(("[^"]*"' | head -1 | cut -d'"' -f2 || true
}

# Is there a SYSDBA user in the security database? Prints yes, no or unknown. Embedded access, so only while no
# server holds the file.
sysdba_state()
{
    local out
    out=$(echo "select 'users=' || count(*) from plg\$srp where plg\$user_name = 'SYSDBA';" \
        | isql-fb -q -user SYSDBA "$security_db" 2>&1) || true
    if [[ "$out" == *"users=0"* ]] || [[ "$out" == *"PLG\$SRP"* && "$out" == *"Table unknown"* ]]; then
        echo no
    elif [[ "$out" =~ users=[1-9] ]]; then
        echo yes
    else
        echo unknown
    fi
}

# Writes the configured password into SYSDBA.password, where the packaged tools look for it.
store_password()
{
    [ -f "$password_file" ] || return 0
    local tmp
    tmp=$(mktemp "$conf_dir/.SYSDBA.password.XXXXXX")
    grep -v '^ISC_PASSWORD=' "$password_file" >"$tmp" || true
    printf 'ISC_PASSWORD=%q\n' "$password" >>"$tmp"
    chown --reference="$password_file" "$tmp"
    chmod --reference="$password_file" "$tmp"
    mv -f "$tmp" "$password_file"
}

# Before the server holds the security database: give a missing SYSDBA user the configured password.
create_missing_sysdba()
{
    [ -r "$security_db" ] || return 0
    case "$(sysdba_state)" in
        no)
            printf "create or alter user sysdba password '%s';\n" "$(sql_quote "$password")" \
                | isql-fb -q -user SYSDBA "$security_db" >"$work/out" 2>&1 \
                || { show_refusal; fail "could not create the SYSDBA user in $security_db"; }
            store_password
            say "the security database had no SYSDBA user; created it with the configured password (ISC_PASSWORD)"
            ;;
    esac
}

# The packaged firebird.conf binds to "localhost", which is ::1 alone where localhost resolves to ::1 first.
# Only the first occurrence of a setting counts, so the packaged line itself is replaced.
bind_to_ipv4_loopback()
{
    [ -w "$conf" ] || return 0
    if grep -m1 -E '^[[:space:]]*RemoteBindAddress[[:space:]]*=' "$conf" | grep -qE '=[[:space:]]*localhost[[:space:]]*$'; then
        sed -i -E '0,/^[[:space:]]*RemoteBindAddress[[:space:]]*=.*$/s//RemoteBindAddress = 127.0.0.1/' "$conf"
        say "the server now listens on 127.0.0.1 (RemoteBindAddress in $conf was localhost)"
    fi
}

start_server()
{
    install -d -o firebird -g firebird -m 0770 /run/firebird3.0
    # A guard file left by a start under another user makes the next start fail silently.
    rm -f /run/firebird3.0/fb_guard
    # The server takes file names in its locale's character set: without a UTF-8 one it refuses non-ASCII paths.
    local locale=()
    case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
        *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
        *) locale=(LANG=C.UTF-8 LC_ALL=C.UTF-8) ;;
    esac
    env "${locale[@]}" /usr/sbin/fbguard -daemon -forever -pidfile "$pidfile"
    for _ in $(seq 100); do port_open 127.0.0.1 && return 0; sleep 0.1; done
    say "the Firebird server did not start on 127.0.0.1:3050; the end of its log ($log):"
    tail -n 5 "$log" 2>/dev/null | sed 's/^/    /' >&2 || true
    exit 1
}

stop_server()
{
    local pid guardian
    pid=$(cat "$pidfile" 2>/dev/null || true)
    if [ -z "$pid" ] && command -v ss >/dev/null; then
        pid=$(ss -ltnpH "sport = :${1:-3050}" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2 || true)
    fi
    [ -n "$pid" ] || fail "cannot find the running server's process to restart it"
    guardian=$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ' || true)
    kill -TERM "$pid" 2>/dev/null || true
    [ -n "$guardian" ] && [ "$guardian" != 1 ] && kill -TERM "$guardian" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || { sleep 0.2; return 0; }
        sleep 0.1
    done
    fail "the server (pid $pid) did not stop"
}

fresh_install() { [ -e "$fresh_marker" ] && is_root; }

# The port the 3.0 server is configured for: its service-port.conf (where there is one) wins over firebird.conf.
configured_port()
{
    local value=""
    [ -r "$port_conf" ] && value=$(sed -nE 's/^[[:space:]]*RemoteServicePort[[:space:]]*=[[:space:]]*([0-9]+).*/\1/p' "$port_conf" | head -1)
    echo "${value:-3050}"
}

# A server installed here a moment ago beside the 4.0 packages was given another port: 3050 is the tests' port.
use_port_3050()
{
    local port
    port=$(configured_port)
    [ "$port" = 3050 ] && return 0
    if ! fresh_install || port_open 127.0.0.1 || port_open ::1; then
        fail "the Firebird 3 server is configured for port $port ($port_conf), and 127.0.0.1:3050 is where the tests
    look for it. Set RemoteServicePort = 3050 there (when nothing else uses 3050) and restart the server, or free 3050."
    fi
    # The package may have started it on its port already.
    if port_open 127.0.0.1 "$port" || port_open ::1 "$port"; then
        stop_server "$port"
    fi
    sed -i -E "s/^([[:space:]]*RemoteServicePort[[:space:]]*=[[:space:]]*)[0-9]+/\13050/" "$port_conf"
    say "the server now listens on port 3050 (it was given $port in $port_conf)"
}

started_here=0
if port_open 127.0.0.1; then
    :
elif port_open ::1; then
    if ! fresh_install; then
        fail "a Firebird server listens on [::1]:3050 only, so 127.0.0.1 finds none. Set
    RemoteBindAddress = 127.0.0.1
in place of the first RemoteBindAddress line of $conf and restart the server."
    fi
    # Installed a moment ago by install.sh and started by the package: finish its set-up.
    stop_server
    use_port_3050
    bind_to_ipv4_loopback
    create_missing_sysdba
    start_server
    started_here=1
else
    is_root || fail "no Firebird server answers on 127.0.0.1:3050 and starting one needs root"
    command -v fbguard >/dev/null || [ -x /usr/sbin/fbguard ] \
        || fail "no Firebird server answers on 127.0.0.1:3050 and none is installed (run scripts/install.sh)"
    use_port_3050
    bind_to_ipv4_loopback
    create_missing_sysdba
    start_server
    started_here=1
fi

rc=0
probe_login || rc=$?
if [ "$rc" -eq 124 ]; then
    holder=$(port_holder)
    fail "something holds 127.0.0.1:3050${holder:+ ($holder)} but does not answer as a Firebird server; free the port"
fi
if [ "$rc" -ne 0 ] && grep -q -e 'Unable to complete network request' -e 'Error reading data from the connection' \
    -e 'Error writing data to the connection' -e 'connection rejected by remote interface' "$work/out"; then
    holder=$(port_holder)
    if [ -n "$holder" ] && [[ "$holder" != firebird* && "$holder" != fbguard* ]]; then
        fail "127.0.0.1:3050 is held by \"$holder\", which is not a Firebird server; free the port"
    fi
    show_refusal
    fail "the program on 127.0.0.1:3050 does not answer as a Firebird server; free the port"
fi

if [ "$rc" -ne 0 ] && { [ "$started_here" = 1 ] || fresh_install; }; then
    if grep -q 'Install incomplete' "$work/out"; then
        # No SYSDBA user, and the server holds the security database: set it while the server is down.
        stop_server
        create_missing_sysdba
        start_server
        started_here=1
    else
        # The installer's own random password, kept in SYSDBA.password: change it to the configured one.
        stored=""
        if [ -r "$password_file" ]; then
            stored=$(. "$password_file" >/dev/null 2>&1 && echo "${ISC_PASSWORD:-}")
        fi
        if [ -n "$stored" ] && [ "$stored" != "$password" ]; then
            printf "create database '127.0.0.1:%s' user 'SYSDBA' password '%s'; alter user sysdba password '%s'; drop database;\n" \
                "$(sql_quote "$work/change.fdb")" "$(sql_quote "$stored")" "$(sql_quote "$password")" \
                | timeout -k 5 30 isql-fb -q >"$work/out" 2>&1 \
                && store_password && say "SYSDBA password set to the configured one (ISC_PASSWORD)"
        fi
    fi
    rc=0
    probe_login || rc=$?
fi

if [ "$rc" -ne 0 ]; then
    say "the server on 127.0.0.1:3050 refuses the configured login (ISC_USER ${user}, password from ISC_PASSWORD):"
    show_refusal
    if [ "$started_here" = 0 ] && ! fresh_install; then
        say "this script did not start that server and leaves it as it is: set ISC_USER and ISC_PASSWORD to a login it accepts"
    fi
    exit 1
fi
if fresh_install; then
    rm -f "$fresh_marker"
fi
exit 0
