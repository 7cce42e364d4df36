/*
 * Checks the update script kept in the form holder aMemo, first as text and then as ScriptParser
 * splits it. The first test compares each of its 71 lines with kFixedLines. Where that table holds
 * nullptr, it checks the line's form instead: the two service VALUES lines by pattern, and the 23
 * e-mail lines against kEmailLines for municipality id and address count. The second test walks
 * the parser over the whole text and compares the starting line and kind of every statement with
 * an expected list. On the way it checks that each data statement starts with UPDATE or DELETE and
 * holds no parameter marker outside quotes.
 */
#include "data/Statement.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptParser.h"

#include <QRegularExpression>

#include "support/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using K = StatementKind;

// The lines whose text is fixed; the service addresses (10, 16) and the e-mail values (42 to 64) are ours to
// choose and are checked by their form.
const char* const kFixedLines[71] = {
    "/******************************************************************************/",
    "/***  SELVARA 2026 - script to be run once when the new version is activated  ***/",
    "/***  Firebird, SQL dialect 3. Safe to run more than once (idempotent).       ***/",
    "/******************************************************************************/",
    "",
    "/* 1. Address of the service that publishes the rates of the local taxes by   */",
    "/*    municipality (read by the Taxes calculator, section ZMDT).               */",
    "/*    UPDATE OR INSERT keeps SERVICE/PORT/GUID untouched if the row exists.    */",
    "UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION)",
    nullptr,
    "MATCHING (ID);",
    "",
    "/* 2. Address of the Commercial Register service (search by UIC). Base address  */",
    "/*     without trailing slash; the UIC and the query are added by the program.  */",
    "UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION)",
    nullptr,
    "MATCHING (ID);",
    "",
    "COMMIT;",
    "",
    "/* 3. Database version stamp. Not lowered if a newer version is already set.   */",
    "UPDATE OPTIONS SET DB_VERSION = '2026.10'",
    "WHERE DB_VERSION IS NULL OR DB_VERSION < '2026.10';",
    "",
    "COMMIT;",
    "",
    "/* 4. Stamps: labels of the client types (table TYPECLIENT).                  */",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'адрес:', IDCARD_ = 'л.к.:' WHERE ID = 1;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'седалище:', IDCARD_ = 'ф.д.:' WHERE ID = 2;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'седалище:', IDCARD_ = 'ф.д.:' WHERE ID = 3;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'от:', IDCARD_ = 'л.п.:' WHERE ID = 4;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'от:', IDCARD_ = 'л.п.:' WHERE ID = 5;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'седалище:', IDCARD_ = 'ф.д.:' WHERE ID = 6;",
    "UPDATE TYPECLIENT SET RESIDENCE_ = 'адрес:', IDCARD_ = 'л.к.:' WHERE ID = 7;",
    "COMMIT;",
    "",
    "/* 5. Remove municipality 281 from the list of municipalities.              */",
    "DELETE FROM MUNICIPALITIES WHERE ID = 281;",
    "COMMIT;",
    "",
    "/* 6. E-mail addresses and names of municipalities (table MUNICIPALITIES).   */",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "UPDATE MUNICIPALITIES SET NAME = 'ДОБРИЧ' WHERE ID = 77;",
    "UPDATE MUNICIPALITIES SET NAME = 'СТОЛИЧНА ОБЩИНА, ВИТОША И ОВЧА КУПЕЛ' WHERE ID = 280;",
    "COMMIT;",
    "",
    "/* NOTE: the models (power of attorney and division agreement for vehicles, taxes, */",
    "/*       sides) are not in this script. They are loaded by the optional item       */",
    "/*       Standard models of the update module.    Stamps: section 4.                */",
};

// Lines 42 to 64: the municipality and how many addresses its value holds.
const struct
{
    // Municipality id that the line's WHERE clause must name; it is compared with the last
    // captured group of emailLine.
    int id;
    // Number of addresses in the quoted EMAIL value, counted by splitting on ';'. The emailLine
    // pattern only admits one or two.
    int addresses;
} kEmailLines[23] = {{2, 1},   {5, 2},   {18, 2},  {30, 2},  {32, 1},  {36, 1},  {44, 1},  {68, 1},
                     {79, 1},  {80, 1},  {85, 1},  {88, 1},  {96, 1},  {126, 2}, {138, 1}, {145, 1},
                     {149, 1}, {169, 1}, {181, 1}, {210, 1}, {227, 1}, {248, 1}, {258, 1}};

}  // namespace

// Exact comparison covers every non-null entry of kFixedLines; the nullptr entries are skipped
// there and checked by their form further down.
TEST(UpdateScript, EmbeddedScriptHasItsSeventyOneLines)
{
    const QStringList lines = EmbeddedForm::holderLines(QStringLiteral("aMemo"));
    // ASSERT rather than EXPECT, because the loops below index up to 63 and 70 and would run past
    // a shorter list.
    ASSERT_EQ(lines.size(), 71);
    for (int i = 0; i < 71; ++i) {
        if (kFixedLines[i]) {
            EXPECT_EQ(utf8(lines[i]), kFixedLines[i]) << "line " << i + 1;
        }
    }

    // The anchors ^ and $ make the whole line match: https, a lowercase host ending in a dot and
    // letters, then the fixed path. Any trailing text fails.
    const QRegularExpression localTaxes(QStringLiteral("^VALUES \\('LOCALTAXES', 'https://[a-z0-9.-]+\\.[a-z]+"
                                                       "/data/local-taxes\\.json'\\)$"));
    const QRegularExpression commercialRegister(
        QStringLiteral("^VALUES \\('COMMREG', 'https://[a-z0-9.-]+\\.[a-z]+/CR/api/Deeds'\\)$"));
    // Indexes 9 and 15 are the two nullptr entries, the VALUES lines of sections 1 and 2.
    EXPECT_TRUE(localTaxes.match(lines[9]).hasMatch()) << utf8(lines[9]);
    EXPECT_TRUE(commercialRegister.match(lines[15]).hasMatch()) << utf8(lines[15]);

    const QString address = QStringLiteral("[a-z0-9._-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+");
    // Capture 1 is the whole quoted value, one address or two joined by ';'. The address pattern
    // brings groups of its own, so the id group (\d+) comes last and is read through
    // lastCapturedIndex.
    const QRegularExpression emailLine(
        QStringLiteral("^UPDATE MUNICIPALITIES SET EMAIL = '(%1(;%1)?)' WHERE ID = (\\d+);$").arg(address));
    // lines[41 + i] is 0-based, so i = 0 is the script's 42nd line and i = 22 its 64th.
    for (int i = 0; i < 23; ++i) {
        const QString& line = lines[41 + i];
        SCOPED_TRACE(utf8(line));
        const QRegularExpressionMatch match = emailLine.match(line);
        // ASSERT ends the test at the first malformed line, before captured() is read from a
        // failed match.
        ASSERT_TRUE(match.hasMatch());
        EXPECT_EQ(match.captured(match.lastCapturedIndex()).toInt(), kEmailLines[i].id);
        EXPECT_EQ(match.captured(1).split(QLatin1Char(';')).size(), kEmailLines[i].addresses);
    }
}

TEST(UpdateScript, RunsAsFiveCommittedSectionsOfPlainDataStatements)
{
    const QString script = EmbeddedForm::holderText(QStringLiteral("aMemo"));
    // The whole script, comments included, may hold neither a tab nor a double quote.
    EXPECT_FALSE(script.contains(u'\t'));
    EXPECT_FALSE(script.contains(u'"'));

    // The two service statements share the COMMIT at 19, the version stamp has its own at 25.
    std::vector<std::pair<int, K>> expected = {
        {9, K::Data}, {15, K::Data}, {19, K::Commit}, {22, K::Data}, {25, K::Commit}};
    // The seven TYPECLIENT updates, one Data statement per line.
    for (int line = 28; line <= 34; ++line)
        expected.emplace_back(line, K::Data);
    expected.insert(expected.end(), {{35, K::Commit}, {38, K::Data}, {39, K::Commit}});
    // The 23 e-mail updates (42 to 64) and the two NAME updates (65, 66) give 25 Data statements.
    // The NOTE comment after the COMMIT at 67 yields no statement.
    for (int line = 42; line <= 66; ++line)
        expected.emplace_back(line, K::Data);
    expected.emplace_back(67, K::Commit);

    std::vector<std::pair<int, K>> actual;
    ScriptParser parser(script);
    // next() returns an empty optional once the text is used up, which ends the loop.
    while (const std::optional<ScriptStatement> statement = parser.next()) {
        SCOPED_TRACE(utf8(statement->text));
        actual.emplace_back(statement->line, statement->kind);
        // Comments between statements must be dropped by the parser, not left in a statement's
        // text.
        EXPECT_FALSE(statement->text.contains(QLatin1String("/*")));
        if (statement->kind != K::Data)
            continue;
        // QStringList::value gives an empty string when words is empty, so such a statement fails
        // the check below instead of indexing out of range.
        const QString first = statement->words.value(0);
        EXPECT_TRUE(first == QLatin1String("UPDATE") || first == QLatin1String("DELETE"));
        // No colon or question mark outside quotes: nothing the runner would take for a parameter.
        QStringList markers;
        // The marker list filled for a data statement must stay empty.
        Statement::replaceParameterMarkers(statement->text, &markers);
        EXPECT_TRUE(markers.isEmpty());
        QString outsideQuotes = statement->text;
        // Quoted literals are removed first, so the colons inside the TYPECLIENT labels are
        // allowed. Only text outside quotes is checked.
        outsideQuotes.remove(QRegularExpression(QStringLiteral("'[^']*'")));
        EXPECT_FALSE(outsideQuotes.contains(u':') || outsideQuotes.contains(u'?'));
    }
    // Comparing the whole vector also catches a missing or extra statement and a wrong order.
    EXPECT_EQ(actual, expected);
}
