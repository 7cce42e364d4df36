#!/usr/bin/env bash
# Builds a database from db/schema.sql and one data file, through the embedded engine (a plain file path,
# no server). make-reference-db.sh and make-demo-db.sh call it with their data and default place.
# Usage: make-db.sh DATA_SQL DEFAULT_DATABASE [--force] [DATABASE]
set -euo pipefail
# The office's files are Firebird 3 files: on Debian 13, whose isql-fb runs version 4.0 whenever that is installed,
# the 3.0 one is asked for.
export FIREBIRD_VERSION=3.0

me="$(basename "${SELVARA_CALLER:-make-db.sh}")"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

fail()
{
    echo "$me: $*" >&2
    exit 1
}

data="${1:?data file}"
default_target="${2:?default database}"
shift 2
force=0
target=""
for arg in "$@"; do
    case "$arg" in
        --force) force=1 ;;
        -h|--help)
            echo "Usage: $me [--force] [DATABASE]   (default: $default_target in the repository)"
            exit 0 ;;
        -*) echo "$me: unknown option $arg" >&2; exit 2 ;;
        *)
            [ -z "$target" ] || { echo "$me: more than one database path given" >&2; exit 2; }
            target="$arg" ;;
    esac
done
[ -n "$target" ] || target="$repo/$default_target"

command -v isql-fb >/dev/null || fail "isql-fb not found (package firebird3.0-utils)"
for f in db/schema.sql "$data"; do
    [ -r "$repo/$f" ] || fail "cannot read $repo/$f"
done

dir="$(dirname "$target")"
mkdir -p "$dir" || fail "cannot create the folder $dir"
target="$(cd "$dir" && pwd)/$(basename "$target")"
if [ -d "$target" ]; then
    fail "$target is a folder"
fi
if [ -e "$target" ] && [ "$force" -ne 1 ]; then
    fail "$target already exists; give --force to replace it"
fi

# Built under a temporary name beside the target, so a failed run leaves an existing database untouched.
work="$(mktemp -d "$dir/.make-db.XXXXXX")" || fail "cannot create a work folder in $dir"
trap 'rm -rf "$work"' EXIT
db="$work/$(basename "$target")"
quoted="${db//\'/\'\'}"

create="CREATE DATABASE '$quoted' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1251;"
if ! isql-fb -q -bail -sqldialect 3 -ch UTF8 <<<"$create" >"$work/create.log" 2>&1 || [ ! -f "$db" ]; then
    cat "$work/create.log" >&2
    fail "creating the database $target failed"
fi

for f in db/schema.sql "$data"; do
    isql-fb -q -bail -user SYSDBA -ch UTF8 -i "$repo/$f" "$db" || fail "running $f failed; $target not written"
done

mv -f "$db" "$target" || fail "cannot move the new database to $target"
echo "$me: built $target"
