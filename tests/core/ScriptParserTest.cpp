/*
 * Tests ScriptParser and statementKind: how a script is split into statements, which line and kind
 * each statement gets, and the errors that name a line and the beginning of a statement. parseAll
 * checks that each statement's text matches the slice of the script between its offsets once line
 * ends are made CR LF. expectStatements then compares text, line and kind with a table of expected
 * values. Other tests cover the word cutting behind statementKind, the layout kept from the
 * carried update script, the error messages, and the limits on terminators.
 */
#include "update/ScriptParser.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptError.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using K = StatementKind;

// Turns every line end into CR LF, in three steps. CR LF first becomes LF so that it is not
// doubled, then each lone CR becomes LF, and finally each LF becomes CR LF. For example,
// "a\r\nb\rc\nd" gives "a\r\nb\r\nc\r\nd".
QString normalisedLineEnds(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return text;
}

// Every statement is also checked against the slice of the script it claims to come from.
std::vector<ScriptStatement> parseAll(const QString& script)
{
    // Takes statements until next() returns nothing. No terminator follows any expected text, so
    // each slice must end before the terminator.
    std::vector<ScriptStatement> statements;
    ScriptParser parser(script);
    while (auto statement = parser.next()) {
        // The slice is taken from the original script. Only its line ends may differ from the
        // statement text; after a byte order mark, for example, the start offset has to skip the
        // mark.
        const QString slice = script.mid(statement->startOffset, statement->endOffset - statement->startOffset);
        EXPECT_EQ(statement->text.toStdString(), normalisedLineEnds(slice).toStdString());
        statements.push_back(*statement);
    }
    return statements;
}

// Gives the expected text, the line on which the statement's first character stands (counting from
// 1), and its kind.
struct Expected
{
    const char* text;
    int line;
    K kind;
};

struct SplitCase
{
    const char* name;
    const char* script;
    std::vector<Expected> statements;
};

void expectStatements(const QString& script, const std::vector<Expected>& expected)
{
    const std::vector<ScriptStatement> actual = parseAll(script);
    // The sizes are asserted first so that the loop cannot index beyond the actual statements.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].text.toStdString(), expected[i].text);
        EXPECT_EQ(actual[i].line, expected[i].line);
        EXPECT_EQ(actual[i].kind, expected[i].kind);
    }
}

TEST(ScriptParserSplit, KeepsTheRulesOfTerminatorsQuotesCommentsAndLines)
{
    // Highlights from the table below. A comment between statements is skipped, but inside a
    // statement it is kept and hides the terminator. "--" inside a statement is plain text, so a
    // terminator after it still counts while a quote after it opens a literal. An unclosed quote
    // or comment turns the rest of the script into one statement. A tab does not separate words,
    // so "UPDATE\tT" is Invalid.
    const std::vector<SplitCase> cases = {
        {"semicolon inside a quoted value",
         "UPDATE MUNICIPALITIES SET EMAIL = 'a@x.bg;b@y.bg' WHERE ID = 5;\r\nCOMMIT;",
         {{"UPDATE MUNICIPALITIES SET EMAIL = 'a@x.bg;b@y.bg' WHERE ID = 5", 1, K::Data}, {"COMMIT", 2, K::Commit}}},
        {"doubled quote stays in the literal",
         "UPDATE T SET A = 'it''s; fine' WHERE B = '';DELETE FROM T WHERE A = ''';';",
         {{"UPDATE T SET A = 'it''s; fine' WHERE B = ''", 1, K::Data}, {"DELETE FROM T WHERE A = ''';'", 1, K::Data}}},
        {"quoted name with the other quote and a terminator inside",
         "UPDATE \"A;'B\" SET X = 'say \"hi;\"';",
         {{"UPDATE \"A;'B\" SET X = 'say \"hi;\"'", 1, K::Data}}},
        {"statement over several lines keeps its CR LF breaks",
         "UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION)\r\nVALUES ('X', 'https://a.example')\r\nMATCHING (ID);",
         {{"UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION)\r\nVALUES ('X', 'https://a.example')\r\nMATCHING (ID)", 1,
           K::Data}}},
        {"lone CR and lone LF end lines and become CR LF",
         "UPDATE T\nSET A = 1\rWHERE B = 2;\rDELETE FROM T;\nCOMMIT;\r\nCOMMIT;",
         {{"UPDATE T\r\nSET A = 1\r\nWHERE B = 2", 1, K::Data},
          {"DELETE FROM T", 4, K::Data},
          {"COMMIT", 5, K::Commit},
          {"COMMIT", 6, K::Commit}}},
        {"line breaks inside a quoted value keep counting lines",
         "UPDATE T SET A = 'one\ntwo\r\nthree';\nCOMMIT;",
         {{"UPDATE T SET A = 'one\r\ntwo\r\nthree'", 1, K::Data}, {"COMMIT", 4, K::Commit}}},
        {"text after the terminator begins the next statement",
         "COMMIT; UPDATE T SET A = 1;DELETE FROM T WHERE ID = 2 ;  \r\n",
         {{"COMMIT", 1, K::Commit}, {"UPDATE T SET A = 1", 1, K::Data}, {"DELETE FROM T WHERE ID = 2", 1, K::Data}}},
        {"comments and blanks between statements are skipped",
         "/* head; */\r\n/* two\r\nlines; */ -- note; here\r\n\t \r\n  UPDATE T SET A = 1; /* tail */ -- end;\r\n",
         {{"UPDATE T SET A = 1", 5, K::Data}}},
        {"a comment inside a statement is kept and hides the terminator",
         "UPDATE T /* ; 'x */ SET A = 1;",
         {{"UPDATE T /* ; 'x */ SET A = 1", 1, K::Data}}},
        {"double dash inside a statement is text and a terminator behind it counts",
         "UPDATE T SET A = 1 -- note; UPDATE T SET B = 2;",
         {{"UPDATE T SET A = 1 -- note", 1, K::Data}, {"UPDATE T SET B = 2", 1, K::Data}}},
        {"a quote behind double dash inside a statement opens a literal",
         "UPDATE T SET A = 1 -- don't;\r\nUPDATE T SET B = 2;",
         {{"UPDATE T SET A = 1 -- don't;\r\nUPDATE T SET B = 2;", 1, K::Data}}},
        {"last statement without a terminator runs when the lines run out",
         "COMMIT;\r\n\r\nDELETE FROM T WHERE ID = 1\r\n\r\n",
         {{"COMMIT", 1, K::Commit}, {"DELETE FROM T WHERE ID = 1", 3, K::Data}}},
        {"unterminated quote makes the rest of the script one statement",
         "UPDATE T SET A = 1;\r\nUPDATE T SET A = 'x;\r\nCOMMIT;\r\n",
         {{"UPDATE T SET A = 1", 1, K::Data}, {"UPDATE T SET A = 'x;\r\nCOMMIT;", 2, K::Data}}},
        {"unclosed comment inside a statement makes the rest one statement",
         "UPDATE T SET A = 1 /* x;\r\nCOMMIT;",
         {{"UPDATE T SET A = 1 /* x;\r\nCOMMIT;", 1, K::Data}}},
        {"empty statements are passed over", ";;  ; /* c */ ;\r\n-- x\r\n;COMMIT;;", {{"COMMIT", 3, K::Commit}}},
        {"nothing but comments and blanks", "\r\n/* a */ -- b\r\n\t", {}},
        {"byte order mark before the first statement",
         "\xEF\xBB\xBF"
         "COMMIT;",
         {{"COMMIT", 1, K::Commit}}},
        {"SET TERM switches to a terminator for a block and back",
         "SET TERM ^ ;\r\nEXECUTE BLOCK AS BEGIN\r\n  UPDATE T SET A = ';';\r\nEND^\r\nSET TERM ; ^\r\nCOMMIT;",
         {{"SET TERM ^", 1, K::SetTerm},
          {"EXECUTE BLOCK AS BEGIN\r\n  UPDATE T SET A = ';';\r\nEND", 2, K::Data},
          {"SET TERM ;", 5, K::SetTerm},
          {"COMMIT", 6, K::Commit}}},
        {"multi-character terminator, not inside quotes",
         "set term !! ;\nUPDATE T SET A = '!!' WHERE B = 1 !!commit!!",
         {{"set term !!", 1, K::SetTerm}, {"UPDATE T SET A = '!!' WHERE B = 1", 2, K::Data}, {"commit", 2, K::Commit}}},
        {"tab after UPDATE makes one word",
         "UPDATE\tT SET A = 1;\r\nCOMMIT;",
         {{"UPDATE\tT SET A = 1", 1, K::Invalid}, {"COMMIT", 2, K::Commit}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding from UTF-8 turns the byte order mark bytes into a single U+FEFF, which has to
        // come before the first statement without moving its line.
        expectStatements(QString::fromUtf8(c.script), c.statements);
    }
}

TEST(ScriptParserKind, FollowsTheWholeTableWhateverTheCase)
{
    // Kinds follow the first words whatever their case. SET TERM takes exactly one terminator of
    // at most 32 characters, so 32 is accepted and 33 is Invalid. SET STATISTICS ON is a runner
    // setting, while SET STATISTICS INDEX is a definition. Statements that are known but not run
    // are Other, and anything unknown is Invalid.
    const struct
    {
        const char* text;
        K kind;
    } cases[] = {
        {"update T set A = 1", K::Data},
        {"Update Or Insert Into T (ID) Values (1) Matching (ID)", K::Data},
        {"INSERT INTO T VALUES (1)", K::Data},
        {"delete from T", K::Data},
        {"SELECT 1 FROM RDB$DATABASE", K::Data},
        {"execute procedure P", K::Data},
        {"WITH X AS (SELECT 1 A FROM RDB$DATABASE) SELECT A FROM X", K::Data},
        {"TRUNCATE TABLE T", K::Data},
        {"UPDATE", K::Invalid},
        {"UPDATE\tT SET A = 1", K::Invalid},
        {"commit", K::Commit},
        {"COMMIT WORK", K::Commit},
        {"Commit Retaining", K::CommitRetaining},
        {"COMMIT WORK RETAINING", K::CommitRetaining},
        {"COMMIT NOW", K::Invalid},
        {"COMMIT RETAINING NOW", K::Invalid},
        {"rollback", K::Rollback},
        {"ROLLBACK WORK", K::Rollback},
        {"ROLLBACK RETAINING", K::RollbackRetaining},
        {"ROLLBACK TO SAVEPOINT S1", K::Other},
        {"SET TERM ^", K::SetTerm},
        {"SET TERM", K::Invalid},
        {"SET TERM ^ X", K::Invalid},
        {"SET TERM 'a\r\nb'", K::Invalid},
        {"SET TERM 12345678901234567890123456789012", K::SetTerm},
        {"SET TERM 123456789012345678901234567890123", K::Invalid},
        {"set sql dialect 3", K::SetDialect},
        {"SET SQL DIALECT THREE", K::Invalid},
        {"SET SQL DIALECT 3 X", K::Invalid},
        {"SET AUTODDL OFF", K::RunnerSetting},
        {"SET AUTODDL", K::Invalid},
        {"SET NAMES WIN1251", K::RunnerSetting},
        {"SET SAVEPOINTS ON", K::RunnerSetting},
        {"SET STATISTICS ON", K::RunnerSetting},
        {"SET STATISTICS INDEX IDX_T", K::Definition},
        {"SET STATISTICS INDEX", K::Definition},
        {"SET STATISTICS ON OFF", K::Invalid},
        {"SET GENERATOR G TO 5", K::Definition},
        {"DECLARE EXTERNAL FUNCTION F", K::Definition},
        {"create table T (A INTEGER)", K::Definition},
        {"ALTER TABLE T ADD B INTEGER", K::Definition},
        {"GRANT SELECT ON T TO PUBLIC", K::Definition},
        {"REVOKE SELECT ON T FROM PUBLIC", K::Definition},
        {"DROP TABLE T", K::Definition},
        {"CREATE", K::Invalid},
        {"Create Database 'x.fdb'", K::Other},
        {"CREATE SCHEMA 'x.fdb'", K::Other},
        {"DROP DATABASE", K::Other},
        {"CONNECT 'x.fdb'", K::Other},
        {"CONNECT", K::Invalid},
        {"RECONNECT", K::Other},
        {"INPUT other.sql", K::Other},
        {"SAVEPOINT", K::Other},
        {"SAVEPOINT S1", K::Other},
        {"RELEASE SAVEPOINT S1", K::Other},
        {"RELEASE S1", K::Invalid},
        {"SET TRANSACTION READ COMMITTED", K::Other},
        {"SET PASSWORD", K::Other},
        {"SET SUBSCRIPTION S ACTIVE", K::Other},
        {"BATCH START", K::Other},
        {"BATCH EXECUTE", K::Other},
        {"BATCH STOP", K::Invalid},
        {"SHOW", K::Other},
        {"show tables", K::Other},
        {"MERGE INTO T USING S ON 1 = 1", K::Invalid},
        {"SET X Y", K::Invalid},
        {"=", K::Invalid},
        // U+017F folds to "s" in Unicode; the server would not take it for SET.
        {"\xC5\xBF"
         "ET TERM ^",
         K::Invalid},
    };
    // A letter that folds to "s" under Unicode rules still has to give Invalid, so the keywords
    // must be matched without Unicode case folding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(statementKind(QString::fromUtf8(c.text)), c.kind);
    }
}

// Words break at spaces and line ends but not at tabs. An equals sign breaks a word and is
// dropped, and a closing quote ends a word that is kept whole, doubled quotes included. A comment
// separates words, an unclosed quote takes the rest of the text, and only the first five words are
// returned.
TEST(ScriptParserKind, CutsWordsAtSpacesLineEndsEqualsClosingQuotesAndComments)
{
    const struct
    {
        const char* text;
        QStringList words;
    } cases[] = {
        {"UPDATE\tT SET A", {"UPDATE\tT", "SET", "A"}},
        {"set  term\r\n^", {"set", "term", "^"}},
        {"A='x y'B = \"C D\"", {"A", "'x y'", "B", "\"C D\""}},
        {"N'it''s a'b", {"N'it''s a'", "b"}},
        {"COMMIT/* done */WORK", {"COMMIT", "WORK"}},
        {"'never closed ; x", {"'never closed ; x"}},
        {"ONE TWO THREE FOUR FIVE SIX SEVEN", {"ONE", "TWO", "THREE", "FOUR", "FIVE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QStringList words;
        statementKind(QString::fromUtf8(c.text), &words);
        EXPECT_EQ(words, c.words);
    }
    EXPECT_EQ(statementKind(QStringLiteral("COMMIT /* done */")), K::Commit);
}

// The statements' lines and kinds in the carried update script are checked with the script itself
// (UpdateScriptTest); here what splitting keeps of its text.
TEST(ScriptParserLayout, UpdateScriptKeepsLineBreaksAndQuotedTerminators)
{
    // The carried update script joined with CR LF has to give 41 statements.
    const QStringList lines = EmbeddedForm::holderLines(QStringLiteral("aMemo"));
    const std::vector<ScriptStatement> statements = parseAll(lines.join(QLatin1String("\r\n")));
    ASSERT_EQ(statements.size(), 41u);

    // Lines 9 to 11: one statement over three lines, sent with its CR LF breaks and without the terminator.
    QString firstStatement = lines.mid(8, 3).join(QLatin1String("\r\n"));
    firstStatement.chop(1);
    EXPECT_EQ(statements[0].line, 9);
    EXPECT_EQ(statements[0].text.toStdString(), firstStatement.toStdString());

    // Line 43: two addresses joined by ";" inside the quoted value, one statement all the same.
    QString twoAddresses = lines[42];
    // The line holds two semicolons: one inside the quoted addresses and one as the terminator.
    // Only the terminator is chopped.
    ASSERT_EQ(twoAddresses.count(QLatin1Char(';')), 2);
    twoAddresses.chop(1);
    EXPECT_EQ(statements[16].line, 43);
    EXPECT_EQ(statements[16].text.toStdString(), twoAddresses.toStdString());
    // All of the script's comments stand between statements, so none of them may survive in a
    // statement's text.
    for (const ScriptStatement& statement : statements)
        EXPECT_FALSE(statement.text.contains(QLatin1String("/*"))) << statement.text.toStdString();
}

TEST(ScriptParserErrors, UnclosedLeadingCommentFailsNamingItsLine)
{
    ScriptParser parser(QStringLiteral("COMMIT;\r\n\r\n/* 3. stamp; never closed\r\nUPDATE T SET A = 1;\r\n"));
    ASSERT_TRUE(parser.next().has_value());
    try {
        (void)parser.next();
        FAIL() << "no error for the unclosed comment";
    } catch (const ScriptError& e) {
        // The error carries the line where the comment begins, and that line's text as the
        // beginning of the statement.
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(e.statementStart(), QStringLiteral("/* 3. stamp; never closed"));
        EXPECT_EQ(e.text(), QString::fromUtf8("Незатворен коментар на ред 3: /* 3. stamp; never closed"));
    }
    // Once the error has been thrown, the parser yields nothing more.
    EXPECT_FALSE(parser.next().has_value());
}

TEST(ScriptParserErrors, MessagesNameTheLineAndTheBeginningOfTheStatement)
{
    ScriptParser parser(QString::fromUtf8("COMMIT;\n\nUPDATE\tT SET A = 1\nWHERE ID = 2;\nCONNECT 'x.fdb';"));
    (void)parser.next();
    const ScriptStatement invalid = *parser.next();
    ASSERT_EQ(invalid.kind, K::Invalid);
    // Builds the messages from the statements themselves. The beginning stops at the first line
    // end, so the WHERE line is not included.
    const ScriptError unknown = ScriptError::unknownStatement(invalid);
    EXPECT_EQ(unknown.text(), QString::fromUtf8("Непознат оператор на ред 3: UPDATE\tT SET A = 1"));
    EXPECT_EQ(unknown.line(), 3);
    EXPECT_EQ(unknown.statementStart(), QStringLiteral("UPDATE\tT SET A = 1"));

    const ScriptStatement other = *parser.next();
    ASSERT_EQ(other.kind, K::Other);
    EXPECT_EQ(ScriptError::unsupportedStatement(other).text(),
              QString::fromUtf8("Неподдържан оператор на ред 5: CONNECT 'x.fdb'"));
}

TEST(ScriptParserErrors, BeginningIsOneLineOfAtMostSixtyCharacters)
{
    // Keeps only the first line and at most 60 characters, adding "..." when more follows on that
    // line.
    const QString sixty(60, u'A');
    EXPECT_EQ(ScriptError::beginningOf(sixty + QStringLiteral("\r\nB")), sixty);
    EXPECT_EQ(ScriptError::beginningOf(sixty + QStringLiteral("B")), sixty + QStringLiteral("..."));
    // A character outside the BMP across the cut is not split in half.
    const QString pair = QString(59, u'A') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("B");
    // 59 A's followed by the two UTF-16 units of an emoji take 61 units. A cut at 60 would split
    // the pair, so the cut falls at 59 and "..." is added.
    EXPECT_EQ(ScriptError::beginningOf(pair), QString(59, u'A') + QStringLiteral("..."));
}

TEST(ScriptParserErrors, RejectsAnUnusableTerminator)
{
    // An empty terminator, one with a line break, and one of 33 characters are each rejected, and
    // the terminator stays ";".
    ScriptParser parser(QStringLiteral("COMMIT;"));
    EXPECT_THROW(parser.setTerminator(QString()), AppError);
    EXPECT_THROW(parser.setTerminator(QStringLiteral("a\nb")), AppError);
    EXPECT_THROW(parser.setTerminator(QString(33, u'^')), AppError);
    EXPECT_EQ(parser.terminator(), QStringLiteral(";"));
}

}  // namespace
