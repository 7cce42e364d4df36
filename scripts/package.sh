#!/usr/bin/env bash
# Builds the Debian package of the tool (Release) with CMake's own packaging: the install rules of packaging/ and
# CPack's DEB generator, dependencies from dpkg-shlibdeps plus those loaded at run time. Checks the desktop entry
# with desktop-file-validate and the package with lintian (an error or a warning fails), and prints the package's path as the
# last line of its output. Installs what building and checking the package needs when it is missing (as root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
me=package.sh

bash scripts/install.sh --run >&2

package_tools=(dpkg-dev file help2man scdoc lintian desktop-file-utils)
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${package_tools[@]}"; do
    is_installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$me: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}" >&2
    # As in install.sh: the credential variables never reach the package scripts.
    apt_get() { env -u ISC_PASSWORD -u ISC_USER DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
    apt_get install -y -q --no-install-recommends "${missing[@]}" >&2 \
        || { apt_get update -q >&2 && apt_get install -y -q --no-install-recommends "${missing[@]}" >&2; } \
        || { echo "$me: could not install: ${missing[*]} (see apt-get's messages above)" >&2; exit 1; }
fi

# The Debian release it is built for names itself in the package's version and file name: "+deb12", "+deb13".
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
[[ "$release" =~ ^[0-9]+$ ]] || { echo "$me: cannot tell the Debian release from /etc/os-release" >&2; exit 1; }

build="${SELVARA_PACKAGE_BUILD_DIR:-build-package}"
# Debian's hardening flags (fortified functions, stack protector, full RELRO).
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSELVARA_MAN_PAGES=ON \
    -DSELVARA_PACKAGE_SUFFIX="+deb$release" >&2
cmake --build "$build" -j "$(nproc)" >&2

desktop-file-validate packaging/selvara-update.desktop >&2

rm -f "$build"/selvara-update_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/selvara-update_*_amd64.deb)

# An error or a warning of lintian fails the package; its notes are shown.
echo "lintian $deb:" >&2
lintian --fail-on error,warning "$deb" >&2
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
