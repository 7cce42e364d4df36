#!/usr/bin/env bash
# Checks a reference database of the standard models against this version's set: counts, the contents
# bytes, blanks inside titles and the flag combinations. Prints every check; exits 1 on a mismatch.
# Usage: check-reference-db.sh [DATABASE]   (default: reference/REFERENCE.FDB in the repository)
set -euo pipefail
# The reference database is a Firebird 3 file: on Debian 13 the 3.0 isql-fb is asked for.
export FIREBIRD_VERSION=3.0

me="check-reference-db.sh"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

case "${1:-}" in
    -h|--help) echo "Usage: $me [DATABASE]   (default: reference/REFERENCE.FDB in the repository)"; exit 0 ;;
    -*) echo "$me: unknown option $1" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "$me: more than one database path given" >&2; exit 2; }
db="${1:-$repo/reference/REFERENCE.FDB}"
[ -f "$db" ] || { echo "$me: no database at $db" >&2; exit 1; }
command -v isql-fb >/dev/null || { echo "$me: isql-fb not found (package firebird3.0-utils)" >&2; exit 1; }

# Each query gives rows of (check name, value without blanks); several rows of one check are joined with ",".
# Contents bytes and reason codes are compared as octets, so trailing blanks and Cyrillic letters count.
read -r -d '' queries <<'SQL' || true
SET HEADING OFF;
SELECT 'dialect', MON$SQL_DIALECT FROM MON$DATABASE;
SELECT 'page_size', MON$PAGE_SIZE FROM MON$DATABASE;
SELECT 'charset', TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE;
SELECT 'models', COUNT(*) FROM MODELS;
SELECT 'sides', COUNT(*) FROM MODELS2SIDES;
SELECT 'taxes', COUNT(*) FROM MODELS2TAXES;
SELECT 'detail', COUNT(*) FROM MODELS2DETAIL;
SELECT 'contents', COUNT(SADARZANIE) FROM MODELS;
SELECT 'contents_8', CAST(SADARZANIE AS VARCHAR(200) CHARACTER SET OCTETS) FROM MODELS WHERE ID = 8;
SELECT 'contents_30', CAST(SADARZANIE AS VARCHAR(200) CHARACTER SET OCTETS) FROM MODELS WHERE ID = 30;
SELECT 'contents_null', ID FROM MODELS WHERE SADARZANIE IS NULL ORDER BY ID;
SELECT 'contents_exact_title', COUNT(*) FROM MODELS
    WHERE CAST(SADARZANIE AS VARCHAR(200) CHARACTER SET OCTETS) = CAST(NAME AS VARCHAR(200) CHARACTER SET OCTETS);
SELECT 'contents_title_blank', ID FROM MODELS
    WHERE CAST(SADARZANIE AS VARCHAR(200) CHARACTER SET OCTETS)
        = CAST(NAME || ' ' AS VARCHAR(201) CHARACTER SET OCTETS) ORDER BY ID;
SELECT 'contents_length', MIN(OCTET_LENGTH(SADARZANIE)) || '..' || MAX(OCTET_LENGTH(SADARZANIE)) FROM MODELS;
SELECT 'ids', MIN(ID) || '..' || MAX(ID) FROM MODELS;
SELECT 'group_' || GROUP_MODELS, COUNT(*) FROM MODELS GROUP BY GROUP_MODELS ORDER BY GROUP_MODELS;
SELECT 'name_84_length', CHAR_LENGTH(NAME) FROM MODELS WHERE ID = 84;
SELECT 'trailing_blank', ID FROM MODELS WHERE CHAR_LENGTH(NAME) > CHAR_LENGTH(TRIM(TRAILING FROM NAME)) ORDER BY ID;
SELECT 'double_blank', ID FROM MODELS WHERE POSITION('  ' IN NAME) > 0 ORDER BY ID;
SELECT 'combinations', COUNT(*) FROM (SELECT 1 AS ONE FROM MODELS
    GROUP BY HAS_DELO, GROUP_DELO, GEN_DELO, HAS_TOMAKT, GROUP_TOMAKT, GEN_TOMAKT, GEN_ZAVID, MULTIPLE) C;
SELECT 'combination',
    COALESCE(HAS_DELO, 'N') || COALESCE(GROUP_DELO, 'N') || COALESCE(GEN_DELO, 'N') || COALESCE(HAS_TOMAKT, 'N')
    || COALESCE(GROUP_TOMAKT, 'N') || COALESCE(GEN_TOMAKT, 'N') || COALESCE(GEN_ZAVID, 'N')
    || COALESCE(MULTIPLE, 'N') || ':' || COUNT(*)
    FROM MODELS GROUP BY HAS_DELO, GROUP_DELO, GEN_DELO, HAS_TOMAKT, GROUP_TOMAKT, GEN_TOMAKT, GEN_ZAVID, MULTIPLE
    ORDER BY COUNT(*) DESC, MIN(ID);
SELECT 'multiple', ID FROM MODELS WHERE MULTIPLE = 1 ORDER BY ID;
SELECT 'composite', ID FROM MODELS2DETAIL GROUP BY ID ORDER BY ID;
SELECT 'gen_tomakt_differs', COUNT(*) FROM MODELS WHERE GEN_TOMAKT IS DISTINCT FROM HAS_TOMAKT;
SELECT 'typestamp', COUNT(TYPESTAMP) FROM MODELS;
SELECT 'chamber_reg', COUNT(CHAMBER_REG) FROM MODELS;
SELECT 'document', COUNT(DOCUMENT) FROM MODELS;
SELECT 'prepis', ID FROM MODELS WHERE PREPIS IS NOT NULL ORDER BY ID;
SELECT 'taxa_or_filename', COUNT(*) FROM MODELS WHERE TAXA IS NOT NULL OR FILENAME IS NOT NULL;
SELECT 'not_enabled', COUNT(*) FROM MODELS WHERE ENABLED IS DISTINCT FROM 1;
SELECT 'orphan_rows', COUNT(*) FROM (
    SELECT ID FROM MODELS2SIDES UNION ALL SELECT ID FROM MODELS2TAXES
    UNION ALL SELECT ID FROM MODELS2DETAIL UNION ALL SELECT CHILD FROM MODELS2DETAIL) R
    WHERE NOT EXISTS (SELECT 1 FROM MODELS M WHERE M.ID = R.ID);
SELECT 'reason_20a', COUNT(*) FROM MODELS2TAXES WHERE CAST(PROP_REASON AS VARCHAR(10) CHARACTER SET OCTETS) = x'3230E0';
SELECT 'reason_20b', COUNT(*) FROM MODELS2TAXES WHERE CAST(PROP_REASON AS VARCHAR(10) CHARACTER SET OCTETS) = x'3230E1';
SELECT 'reason_5g', COUNT(*) FROM MODELS2TAXES WHERE CAST(OBIK_REASON AS VARCHAR(10) CHARACTER SET OCTETS) = x'35E3';
SELECT 'item_31_length', CHAR_LENGTH(ITEM) FROM MODELS2TAXES WHERE ID = 31;
SELECT 'amounts', SUM(PROP_TAX) || '/' || SUM(OBIK_TAX) FROM MODELS2TAXES;
SELECT 'dop_razn', COUNT(*) FROM MODELS2TAXES
    WHERE COALESCE(DOP_REASON, DOP_TAX, RAZN_REASON, RAZN_TAX) IS NOT NULL;
SQL

# HAS_DELO GROUP_DELO GEN_DELO HAS_TOMAKT GROUP_TOMAKT GEN_TOMAKT GEN_ZAVID MULTIPLE (N for NULL): models,
# by falling count and then lowest ID.
combinations=(
    0N00N000:45 11111100:19 0N011100:15 0N00N001:7 0N013100:6 1110N000:3 1210N010:3 12112110:3 1200N000:2
    11011100:1 1200N010:1 12011100:1 0N00N010:1
)

expected=(
    dialect 3
    page_size 8192
    charset WIN1251
    models 107
    sides 53
    taxes 36
    detail 14
    contents 105
    contents_8 CDCED2C0D0C8C0CBC5CD20C0CAD220CFCE20C6D1CA
    contents_30 CFDACBCDCECCCED9CDCE20
    contents_null 101,102
    contents_exact_title 87
    contents_title_blank 1,2,3,26,27,28,29,30,31,33,34
    contents_length 11..100
    ids 1..115
    group_1 36
    group_2 12
    group_3 45
    group_4 9
    group_5 3
    group_6 2
    name_84_length 69
    trailing_blank 84,85
    double_blank 24,77,78
    combinations 13
    combination "$(IFS=,; echo "${combinations[*]}")"
    multiple 88,97,98,99,101,102,115
    composite 88,97,98,99,101,102,115
    gen_tomakt_differs 0
    typestamp 28
    chamber_reg 16
    document 27
    prepis 27
    taxa_or_filename 0
    not_enabled 0
    orphan_rows 0
    reason_20a 4
    reason_20b 4
    reason_5g 2
    item_31_length 11
    amounts 2.56/57.28
    dop_razn 0
)

output="$(printf '%s\n' "$queries" | isql-fb -q -bail -user SYSDBA -ch UTF8 "$db" 2>&1)" \
    || { printf '%s\n' "$output" >&2; echo "$me: the queries failed on $db" >&2; exit 1; }

declare -A actual=()
while read -r key value rest; do
    [ -n "$key" ] || continue
    actual[$key]="${actual[$key]:+${actual[$key]},}$value"
done <<<"$output"

mismatches=0
for ((i = 0; i < ${#expected[@]}; i += 2)); do
    key="${expected[i]}"
    want="${expected[i + 1]}"
    got="${actual[$key]:-<none>}"
    if [ "$got" = "$want" ]; then
        printf '%-22s %s\n' "$key" "$got"
    else
        printf '%-22s %s   MISMATCH, expected %s\n' "$key" "$got" "$want"
        mismatches=$((mismatches + 1))
    fi
done

if [ "$mismatches" -ne 0 ]; then
    echo "$me: $mismatches mismatch(es) in $db" >&2
    exit 1
fi
echo "$me: $db holds the standard models set"
