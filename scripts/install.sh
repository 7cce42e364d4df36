#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the tool need.
# Installs nothing when everything is already there, so a second run is quick and offline.
#   install.sh          everything: build, window, tests, sanitizers, fuzzers and the Firebird server
#   install.sh --run    only what building and running the tool on the embedded demo database needs
set -euo pipefail

run_packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
    firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
    fonts-dejavu-core
)
test_packages=(
    clang libclang-rt-dev
    libgtest-dev libgmock-dev googletest
    firebird3.0-server
)

case "${1:-}" in
    --run) packages=("${run_packages[@]}") ;;
    "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *) echo "install.sh: unknown option $1 (use --run or nothing)" >&2; exit 2 ;;
esac

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
    is_installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi

fail_install()
{
    echo "install.sh: could not install these packages: ${missing[*]}" >&2
    echo "install.sh: $1" >&2
    exit 1
}

echo "Installing: ${missing[*]}" >&2
server_is_new=0
if [[ " ${missing[*]} " == *" firebird3.0-server "* ]]; then
    server_is_new=1
    # The server package asks for the SYSDBA password; a fresh install gets the configured one. The answer
    # goes to debconf on its standard input, never onto a command line or into the output.
    printf 'firebird3.0-server shared/firebird/sysdba_password/first_install password %s\n' \
        "${ISC_PASSWORD:-masterkey}" | debconf-set-selections
fi

# The credential variables never reach the package scripts: the server's installer takes an ISC_PASSWORD in its
# environment for the previous password and, when it equals the new one, leaves the server without a SYSDBA user.
apt_get() { env -u ISC_PASSWORD -u ISC_USER DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

# apt-get update only warns when a source cannot be reached and goes on with the lists it has (none on a fresh
# machine): remember that, so a failed install can say why.
update_log=$(mktemp)
trap 'rm -f "$update_log"' EXIT
rc=0
apt_get update -q 2>&1 | tee "$update_log" || rc=$?
unreachable=0
grep -q 'Failed to fetch\|Temporary failure resolving\|Could not connect' "$update_log" && unreachable=1
[ "$rc" -eq 0 ] || fail_install "the package lists could not be read (no network, or no package source reachable)"
if ! apt_get install -y -q --no-install-recommends "${missing[@]}"; then
    [ "$unreachable" = 1 ] \
        && fail_install "the package sources could not be reached (no network?); connect this machine and run again"
    fail_install "apt-get failed (see its messages above)"
fi
# An interrupted dpkg can leave apt-get reporting success.
for p in "${missing[@]}"; do
    is_installed "$p" || fail_install "$p is still not installed (was the install interrupted?); run this again"
done

if [ "$server_is_new" = 1 ]; then
    # firebird-server.sh may finish the set-up of a server installed here (its SYSDBA password and the address it
    # listens on); a server that was there before is never changed behind the user's back.
    install -d -m 0755 /var/lib/firebird/3.0
    touch /var/lib/firebird/3.0/.installed-by-selvara-setup
fi
