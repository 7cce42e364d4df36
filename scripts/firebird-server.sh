#!/usr/bin/env bash
# Makes sure a Firebird 3 server answers on 127.0.0.1:3050 and accepts the configured SYSDBA password.
# An already running server is used as it is.
set -euo pipefail

user="${ISC_USER:-sysdba}"
password="${ISC_PASSWORD:-masterkey}"

port_open() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }

if ! port_open; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "firebird-server.sh: no Firebird server answers on 127.0.0.1:3050 and starting one needs root" >&2
        exit 1
    fi
    install -d -o firebird -g firebird -m 0770 /run/firebird3.0
    # A guard file left by a start under another user makes the next start fail silently.
    rm -f /run/firebird3.0/fb_guard
    /usr/sbin/fbguard -daemon -forever -pidfile /run/firebird3.0/firebird.pid
    for _ in $(seq 100); do port_open && break; sleep 0.1; done
    if ! port_open; then
        echo "firebird-server.sh: the Firebird server did not start; see /var/log/firebird/firebird3.0.log" >&2
        exit 1
    fi
fi

# The server must accept the configured password; a fresh install got it from install.sh.
probe_dir=$(mktemp -d)
chmod 0777 "$probe_dir"
trap 'rm -rf "$probe_dir"' EXIT
probe="$probe_dir/probe.fdb"
if ! echo "create database '127.0.0.1:$probe' user '$user' password '$password'; drop database;" \
        | isql-fb -q >"$probe_dir/out" 2>&1; then
    stored=""
    if [ -r /etc/firebird/3.0/SYSDBA.password ]; then
        stored=$(. /etc/firebird/3.0/SYSDBA.password && echo "${ISC_PASSWORD:-}")
    fi
    if [ -n "$stored" ] && [ "$stored" != "$password" ] && [ "$(id -u)" -eq 0 ] \
        && echo "create database '127.0.0.1:$probe' user 'SYSDBA' password '$stored'; alter user sysdba password '$password'; drop database;" \
            | isql-fb -q >"$probe_dir/out" 2>&1; then
        sed -i "s/^ISC_PASSWORD=.*/ISC_PASSWORD=\"$password\"/" /etc/firebird/3.0/SYSDBA.password
        echo "firebird-server.sh: SYSDBA password set to the configured one" >&2
    else
        echo "firebird-server.sh: the server on 127.0.0.1 refuses the configured SYSDBA login:" >&2
        grep -v -i password "$probe_dir/out" >&2 || true
        exit 1
    fi
fi
