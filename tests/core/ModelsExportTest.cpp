/*
 * Tests the export of standard models. formatExportNumber and SqlLiteral turn numbers and result
 * fields into SQL literals. exportStandardModels reads the four model tables through the data
 * module's connection and transaction, writes an UPDATE OR INSERT script into the form's mModels
 * list and one ID:hex line per non-null contents blob into mSad, and shows one message through a
 * prompt. ExportSetup pairs a data module on a test database with a temporary folder holding a
 * Main.form whose lists are emptied, and runs the export once per call. Tests that only read the
 * reference set share one database per suite; the others build their own, and check the message,
 * the exact bytes, the backup, the folder's entries and that failures change nothing.
 */
#include "models/ModelsExport.h"
#include "data/AppError.h"
#include "data/MainView.h"
#include "data/RegionalSettings.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/FormText.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Every failed export's message starts with this text, followed directly by the error text after
// the CR.
const QString kFailure = q("НЕУСПЕШНО изпълнение\r");

// The counts are script rows and contents lines: a set of 3 MODELS, 2 MODELS2SIDES and 1
// MODELS2TAXES rows with two non-null blobs gives 6 rows and 2 blobs.
QString successText(int statements, int contents)
{
    return q("Стандартните модели са записани в Main (") + QString::number(statements) + q(" реда, ")
           + QString::number(contents) + q(" блоба).\rПрезаредете Main в IDE (Reload) и направете Build.");
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened is recorded as a failure but still gives back readAll's result,
    // so the comparisons that follow fail too, instead of the test stopping.
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "cannot read " << utf8(path);
    return file.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as a failure as well as a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << utf8(path);
}

QStringList holderLines(const QString& formPath, const QString& holder)
{
    // Lists are read back with the same byte conversion and reader the FormText tests check.
    return memoLines(formTextFromBytes(readBytes(formPath)), holder);
}

// The form source as the program carries it.
QByteArray builtInForm()
{
    // ":/" is Qt's resource prefix: this is the form compiled into the program, not a file on
    // disk.
    return readBytes(QStringLiteral(":/Main.form"));
}

// The carried form with both lists emptied, so that every export visibly changes it.
QByteArray formWithoutSet()
{
    QString form = formTextFromBytes(builtInForm());
    // An empty text leaves each list as one '' item, which the reader gives back as one empty
    // line.
    ReplaceMemoLines(form, QStringLiteral("mModels"), QString());
    ReplaceMemoLines(form, QStringLiteral("mSad"), QString());
    return formTextToBytes(form);
}

// A data module on a test database and a program folder holding Main.form, as the export finds them.
class ExportSetup
{
public:
    // connect is false only when a test needs the export to meet a closed connection.
    explicit ExportSetup(TestDatabase& database, bool connect = true)
        : m_dm(std::make_unique<TDM>(m_view, QStringList{database.connectionString()}))
    {
        if (connect)
            m_dm->IBD.open();
        // Each setup starts from the emptied form, so the first run always changes the file.
        writeBytes(formPath(), formWithoutSet());
    }

    TDM& dm() { return *m_dm; }
    QString folder() const { return m_folder.path(); }
    QString formPath() const { return m_folder.filePath(QStringLiteral("Main.form")); }
    QString backupPath() const { return formPath() + QStringLiteral(".before_export"); }
    QStringList folderEntries() const
    {
        // Hidden and system entries are listed too, so a leftover temporary file would show.
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name);
    }

    // One run of the export with a fresh prompt; returns what it showed.
    std::vector<ScriptedPrompt::Shown> run(bool expectSuccess, const QString& path = {})
    {
        // Each run has a new prompt, so shown() holds only this run's output, which must be
        // exactly one item, whether the run succeeds or fails.
        ScriptedPrompt prompt;
        const bool ok = exportStandardModels(*m_dm, prompt, path.isEmpty() ? formPath() : path);
        EXPECT_EQ(ok, expectSuccess) << utf8(prompt.lastText());
        EXPECT_EQ(prompt.shown().size(), 1u);
        return prompt.shown();
    }

    QString runMessage(bool expectSuccess)
    {
        const auto shown = run(expectSuccess);
        if (shown.empty())
            return {};
        // Success and ordinary failure both come as a "message"; the error-box cases call run
        // directly and check for "error".
        EXPECT_EQ(utf8(shown.front().kind), "message");
        return shown.front().text;
    }

private:
    // Declared before m_dm, so the view the data module is given is built before it and destroyed
    // after it.
    RecordingMainView m_view;
    QTemporaryDir m_folder;
    std::unique_ptr<TDM> m_dm;
};

// Row counts and record versions of the four tables: any insert, update or delete changes them.
QString tableState(TestDatabase& database)
{
    // count catches inserts and deletes; the sum and maximum of rdb$record_version catch an
    // update, which raises a row's record version. A failed query shows as "?".
    QString state;
    for (const char* table : {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"}) {
        state += database
                     .scalar(QStringLiteral("select count(*) || ':' || coalesce(sum(rdb$record_version), 0) || ':' "
                                            "|| coalesce(max(rdb$record_version), 0) from ")
                             + QLatin1String(table))
                     .value_or(QStringLiteral("?"))
                 + QLatin1Char(' ');
    }
    return state;
}

qsizetype longestLine(const QStringList& lines)
{
    qsizetype longest = 0;
    for (const QString& line : lines)
        longest = std::max(longest, line.size());
    return longest;
}

// Each line is followed by CR LF, so a last empty line survives the writer, whose final break
// starts no line.
QString listText(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

}  // namespace

// Up to 15 significant digits, rounded; trailing zeros and a negative zero's sign are dropped.
// Plain notation is used from 1E-4 up to below 1E15, otherwise mantissa, E and exponent with no
// plus sign. The notation is chosen after rounding: 999999999999999.9 rounds to 1E15 and becomes
// 1E15, while 0.0000999999999999999 stays below 1E-4 as 9.99999999999999E-5.
TEST(ExportNumber, FormatsByTheNumberRules)
{
    const struct
    {
        double value;
        const char* expected;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-7.0, "-7"},
        {2.56, "2.56"},
        {100.5, "100.5"},
        {100.0, "100"},
        {0.5, "0.5"},
        {1.0 / 3.0, "0.333333333333333"},
        {-2.0 / 3.0, "-0.666666666666667"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1E-5"},
        {-0.000015, "-1.5E-5"},
        {1e14, "100000000000000"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1234567890123456.0, "1.23456789012346E15"},
        {-1.5e20, "-1.5E20"},
        {1e100, "1E100"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {5e-324, "4.94065645841247E-324"},
        {static_cast<double>(0.1f), "0.100000001490116"},
        // Rounding to 15 digits may carry into a new leading digit and move the value across a notation bound.
        {9.99999999999999999, "10"},
        {0.000999999999999999999, "0.001"},
        {0.00009999999999999999, "0.0001"},
        {0.0000999999999999999, "9.99999999999999E-5"},
        {999999999999999.9, "1E15"},
        {99999999999999.99, "100000000000000"},
        {1.000000000000001, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(utf8(formatExportNumber(c.value)), c.expected);
    }
}

TEST(SqlLiteral, WritesEveryTypeOfARealRow)
{
    TestDatabase database(TestDatabase::Access::Server, false);
    database.run(QStringLiteral(
        "create table LITERALS (ROW_ID integer, V varchar(40), C char(10), S smallint, I integer, B bigint, "
        "N numeric(15,2), NS numeric(4,1), NI numeric(9,3), D double precision, F float, DT date, TM time, "
        "TS timestamp, BL blob sub_type 0, BT blob sub_type 1, FLAG boolean)"));
    // Row 1 tests an embedded apostrophe, a CR LF, trailing blanks and the extremes of integer and
    // bigint; row 2 tests Cyrillic, one-character CHAR and the maximum date; row 3 tests empty
    // strings, zeros and 1e15; row 4 holds only ROW_ID, so each other column is null.
    database.run(q(
        "insert into LITERALS values (1, 'It''s ''x'''||ascii_char(13)||ascii_char(10)||'Б  ', 'ab', -7, 2147483647, "
        "-9223372036854775808, 2.56, -12.5, 1.125, 0.0001, 0.1, '2026-03-07', '09:05:03.4500', "
        "'0001-12-31 23:59:58.9999', 'x', 'текст', true);"
        "insert into LITERALS values (2, 'ПРЕПИСИ', 'Ъ', 0, 0, 0, 100.50, 0, -0.001, 0.00001, -2.5, '9999-12-31', "
        "'23:59:59.9999', '2026-01-02 00:00:00', null, null, null);"
        "insert into LITERALS values (3, '', '', 1, -1, 1, 0.00, 0.1, 0, 1e15, 0, null, null, null, null, null, null);"
        "insert into LITERALS (ROW_ID) values (4)"));
    // With the separator set to a dot, times come out as '09.05.03', so the literal follows the
    // regional time separator; fractions of a second are dropped, and CHAR keeps its padding to
    // 10.
    RegionalSettings::setTimeSeparatorForTesting(QLatin1Char('.'));

    // Each row of the table, its columns from V on in order; a throwing column shows its error text.
    const std::vector<std::vector<const char*>> expected = {
        {"'It''s ''x''\r\nБ  '", "'ab        '", "-7", "2147483647", "-9223372036854775808", "2.56", "-12.5", "1.125",
         "0.0001", "0.100000001490116", "'2026-03-07'", "'09.05.03'", "'0001-12-31 23.59.58'", "Unsupported type: BL",
         "Unsupported type: BT", "Unsupported type: FLAG"},
        {"'ПРЕПИСИ'", "'Ъ         '", "0", "0", "0", "100.5", "0", "-0.001", "1E-5", "-2.5", "'9999-12-31'",
         "'23.59.59'", "'2026-01-02 00.00.00'", "NULL", "NULL", "NULL"},
        {"''", "'          '", "1", "-1", "1", "0", "0.1", "0", "1E15", "0", "NULL", "NULL", "NULL", "NULL", "NULL",
         "NULL"},
        {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
         "NULL", "NULL"},
    };

    Connection& connection = database.connection();
    // The transaction rolls back when it ends, so reading leaves nothing behind.
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(connection, transaction);
    statement.setSql(QStringLiteral("select * from LITERALS order by ROW_ID"));
    statement.execute();
    for (const auto& row : expected) {
        ASSERT_FALSE(statement.eof());
        SCOPED_TRACE("row " + utf8(statement.field(0).asString()));
        // The expected rows leave out ROW_ID, hence the extra column.
        ASSERT_EQ(statement.columnCount(), static_cast<int>(row.size()) + 1);
        for (int i = 1; i < statement.columnCount(); ++i) {
            SCOPED_TRACE(utf8(statement.field(i).name()));
            QString literal;
            try {
                // The error text is caught into the literal, so one row can compare values and
                // errors column by column.
                literal = SqlLiteral(statement.field(i));
            } catch (const AppError& e) {
                literal = e.text();
            }
            EXPECT_EQ(utf8(literal), row[static_cast<size_t>(i - 1)]);
        }
        statement.next();
    }
    EXPECT_TRUE(statement.eof());

    // The error names the column as the result gives it, without surrounding blanks.
    statement.setSql(QStringLiteral("select BL as \" BLOB  COLUMN \" from LITERALS where ROW_ID = 1"));
    statement.execute();
    try {
        SqlLiteral(statement.field(0));
        ADD_FAILURE() << "a non-null blob gave a literal";
    } catch (const AppError& e) {
        EXPECT_EQ(utf8(e.text()), "Unsupported type: BLOB  COLUMN");
    }
    statement.close();
    // The test override is reset so that later tests use the regional separator again.
    RegionalSettings::setTimeSeparatorForTesting(QChar());
}

// The reference set of this version in one database, shared by the tests that only read it.
class ModelsExport : public ::testing::Test
{
protected:
    // The reference set is loaded once for the whole suite; tests using it must leave its tables
    // as they found them, which the first test below checks with tableState.
    static void SetUpTestSuite()
    {
        s_reference = new TestDatabase();
        s_reference->run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
    }
    static void TearDownTestSuite()
    {
        delete s_reference;
        s_reference = nullptr;
    }

    static TestDatabase* s_reference;
};

TestDatabase* ModelsExport::s_reference = nullptr;

TEST_F(ModelsExport, WritesTheReferenceSetIntoBothHoldersAndNothingElse)
{
    const QString stateBefore = tableState(*s_reference);
    ExportSetup setup(*s_reference);
    const QByteArray original = readBytes(setup.formPath());

    // 210 script rows and 105 contents lines for the reference set.
    EXPECT_EQ(utf8(setup.runMessage(true)), utf8(successText(210, 105)));
    // On success the export leaves the data module's transaction active.
    EXPECT_TRUE(setup.dm().IBT.active());

    const QStringList script = holderLines(setup.formPath(), QStringLiteral("mModels"));
    const QStringList contents = holderLines(setup.formPath(), QStringLiteral("mSad"));
    // 215 lines = 1 header comment + 210 rows + 4 COMMIT lines.
    ASSERT_EQ(script.size(), 215);
    EXPECT_EQ(contents.size(), 105);
    EXPECT_EQ(utf8(script[0]),
              "/* Standard models (MODELS, MODELS2SIDES, MODELS2TAXES, MODELS2DETAIL). UPDATE OR INSERT by key, "
              "nothing is deleted. MODELS.SADARZANIE is set by the program from mSad. */");
    for (int i : {108, 162, 199, 214})
        EXPECT_EQ(utf8(script[i]), "COMMIT;") << i;
    EXPECT_EQ(script.count(QStringLiteral("COMMIT;")), 4);
    EXPECT_EQ(utf8(script[26]),
              "UPDATE OR INSERT INTO MODELS (ID, NAME, GROUP_MODELS, SADARZANIE, TAXA, HAS_DELO, GROUP_DELO, GEN_DELO, "
              "HAS_TOMAKT, GROUP_TOMAKT, GEN_TOMAKT, GEN_ZAVID, FILENAME, MULTIPLE, TYPESTAMP, ENABLED, CHAMBER_REG, "
              "DOCUMENT, PREPIS) VALUES (27, 'УДОСТОВЕРЯВАНЕ ВЕРНОСТТА НА ПРЕПИС', 3, NULL, NULL, 0, NULL, 0, 0, NULL, "
              "0, 0, NULL, 0, 'PREPIS', 1, NULL, NULL, 'ОРИГИНАЛ') MATCHING (ID);");
    EXPECT_EQ(utf8(script[164]),
              "UPDATE OR INSERT INTO MODELS2TAXES (ID, NR, ITEM, MATINT, APAGES, ATIME, PROP_REASON, PROP_TAX, "
              "OBIK_REASON, OBIK_TAX, DOP_REASON, DOP_TAX, RAZN_REASON, RAZN_TAX) VALUES (1, 2, 'ПРЕПИСИ', NULL, 1, 0, "
              "NULL, NULL, '6', 1.53, NULL, NULL, NULL, NULL) MATCHING (ID, NR);");
    EXPECT_EQ(utf8(script[200]),
              "UPDATE OR INSERT INTO MODELS2DETAIL (ID, NR, CHILD) VALUES (88, 1, 29) MATCHING (ID, NR);");
    // Every MODELS line of this set has two NULLs in a row; each one writes SADARZANIE as NULL,
    // the contents going to mSad instead.
    for (int i = 1; i < 108; ++i)
        EXPECT_TRUE(script[i].contains(QStringLiteral(", NULL, NULL, "))) << utf8(script[i]);
    EXPECT_TRUE(contents.contains(QStringLiteral("8:CDCED2C0D0C8C0CBC5CD20C0CAD220CFCE20C6D1CA")));
    EXPECT_TRUE(contents.contains(QStringLiteral("30:CFDACBCDCECCCED9CDCE20")));
    EXPECT_FALSE(contents.filter(QRegularExpression(QStringLiteral("^10[12]:"))).size());
    // The longest lines pin the full width of the widest row and contents line.
    EXPECT_EQ(longestLine(script), 432);
    EXPECT_EQ(longestLine(contents), 203);

    // Every byte outside the two lists stays: the file is the original with exactly these two lists replaced.
    QString expected = formTextFromBytes(original);
    ReplaceMemoLines(expected, QStringLiteral("mModels"), listText(script));
    ReplaceMemoLines(expected, QStringLiteral("mSad"), listText(contents));
    EXPECT_EQ(readBytes(setup.formPath()), formTextToBytes(expected));
    // The backup is the file as it was before the run.
    EXPECT_EQ(readBytes(setup.backupPath()), original);

    // Whatever the export did in its transaction is committed now, so a write would show.
    setup.dm().IBT.commit();
    EXPECT_EQ(utf8(tableState(*s_reference)), utf8(stateBefore));
}

TEST_F(ModelsExport, BuiltInFormCarriesTheExportOfTheReferenceSet)
{
    ExportSetup setup(*s_reference);
    setup.runMessage(true);
    // The form the program carries must hold exactly what exporting the reference set writes now,
    // so a changed reference set fails here until the form is exported again.
    const QString carried = formTextFromBytes(builtInForm());
    for (const QString& holder : {QStringLiteral("mModels"), QStringLiteral("mSad")}) {
        SCOPED_TRACE(utf8(holder));
        EXPECT_EQ(utf8(memoLines(carried, holder)), utf8(holderLines(setup.formPath(), holder)));
    }
}

TEST_F(ModelsExport, ReplacesTheBackupEachTimeAndWritesTheSameBytesAgain)
{
    ExportSetup setup(*s_reference);
    const QByteArray original = readBytes(setup.formPath());
    // A stale backup must be overwritten, not kept or renamed.
    writeBytes(setup.backupPath(), "an earlier backup");

    setup.runMessage(true);
    const QByteArray first = readBytes(setup.formPath());
    EXPECT_EQ(readBytes(setup.backupPath()), original);
    EXPECT_NE(first, original);

    setup.runMessage(true);
    // A second run writes the same bytes, and its backup is now the first run's result.
    EXPECT_EQ(readBytes(setup.formPath()), first);
    EXPECT_EQ(readBytes(setup.backupPath()), first);
    // Only the form and its backup remain in the folder, with no temporary files.
    EXPECT_EQ(setup.folderEntries(),
              (QStringList{QStringLiteral("Main.form"), QStringLiteral("Main.form.before_export")}));
}

TEST_F(ModelsExport, ScriptAndContentsRebuildTheSameSetInAnEmptyDatabase)
{
    ExportSetup setup(*s_reference);
    setup.runMessage(true);
    const QStringList script = holderLines(setup.formPath(), QStringLiteral("mModels"));
    const QStringList contents = holderLines(setup.formPath(), QStringLiteral("mSad"));

    TestDatabase copy;
    // The script's lines are run as one text on an empty database, rebuilding the rows.
    copy.run(script.join(QStringLiteral("\r\n")));
    QString contentsScript;
    for (const QString& line : contents) {
        // Each ID:hex line becomes an update with a hex literal; the ID is everything before the
        // first colon.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        contentsScript += QStringLiteral("update MODELS set SADARZANIE = x'") + line.mid(colon + 1)
                          + QStringLiteral("' where ID = ") + line.left(colon) + QStringLiteral(";\n");
    }
    copy.run(contentsScript);

    // Exporting the rebuilt database must give both lists line for line, so script and contents
    // lose nothing.
    ExportSetup again(copy);
    again.runMessage(true);
    EXPECT_EQ(utf8(holderLines(again.formPath(), QStringLiteral("mModels"))), utf8(script));
    EXPECT_EQ(utf8(holderLines(again.formPath(), QStringLiteral("mSad"))), utf8(contents));
}

TEST_F(ModelsExport, EmptyTablesGiveTheirCommitLinesAndAnEmptyContentsItem)
{
    TestDatabase empty;
    ExportSetup setup(empty);
    EXPECT_EQ(utf8(setup.runMessage(true)), utf8(successText(0, 0)));

    const QStringList script = holderLines(setup.formPath(), QStringLiteral("mModels"));
    // 5 lines = the header plus the 4 COMMIT lines, one per table.
    ASSERT_EQ(script.size(), 5);
    EXPECT_EQ(utf8(script.mid(1)), utf8(QStringList(4, QStringLiteral("COMMIT;"))));
    // An empty mSad list is written as one '' item, read back as one empty line.
    EXPECT_EQ(utf8(holderLines(setup.formPath(), QStringLiteral("mSad"))), utf8(QStringList{QString()}));
    // The holder's other properties and its CR LF lines come through the export unchanged.
    EXPECT_TRUE(readBytes(setup.formPath())
                    .contains("object mSad: TMemo\r\n    Left = 392\r\n    Top = 40\r\n    Width = 185\r\n"
                              "    Height = 89\r\n    Lines.Strings = (\r\n      '')\r\n    ReadOnly = True\r\n"));
}

TEST_F(ModelsExport, WritesEachValueFormAndContentsLineOfASmallSet)
{
    TestDatabase database;
    // Rows are inserted out of key order; the export writes them ordered by ID, and by NR within
    // an ID. Row 1's name holds a CR LF, an LF and a trailing blank.
    database.run(q("insert into MODELS (ID, NAME, GROUP_MODELS, SADARZANIE, TAXA, ENABLED) values "
                   "(3, 'Б', 2, x'00FF0A41', 100.50, 1);"
                   "insert into MODELS (ID, NAME, GROUP_MODELS, SADARZANIE, TAXA, ENABLED) values "
                   "(1, 'It''s'||ascii_char(13)||ascii_char(10)||'two'||ascii_char(10)||' ', -1, '', 0.00, 1);"
                   "insert into MODELS (ID, NAME, SADARZANIE) values (2, null, null);"
                   "insert into MODELS2SIDES (ID, NR, SIDE) values (3, 2, -7);"
                   "insert into MODELS2SIDES (ID, NR, SIDE) values (3, 1, 5);"
                   "insert into MODELS2TAXES (ID, NR, ITEM, PROP_TAX, OBIK_TAX) values (3, 1, 'Такса ', 2.50, 0.01)"));
    ExportSetup setup(database);
    EXPECT_EQ(utf8(setup.runMessage(true)), utf8(successText(6, 2)));

    // SADARZANIE is NULL in each MODELS line, whatever the blob, because contents go to mSad.
    const QString models = QStringLiteral(
        "UPDATE OR INSERT INTO MODELS (ID, NAME, GROUP_MODELS, SADARZANIE, TAXA, HAS_DELO, GROUP_DELO, GEN_DELO, "
        "HAS_TOMAKT, GROUP_TOMAKT, GEN_TOMAKT, GEN_ZAVID, FILENAME, MULTIPLE, TYPESTAMP, ENABLED, CHAMBER_REG, "
        "DOCUMENT, PREPIS) VALUES (");
    const QString nulls = QStringLiteral("NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ");
    // The header is taken from the file itself, since the reference test pins its text. Row 1's
    // name is split over three script lines at its two breaks, so the 6 rows take 13 lines.
    const QStringList expectedScript = {
        holderLines(setup.formPath(), QStringLiteral("mModels")).first(),
        models + q("1, 'It''s"),
        q("two"),
        q(" ', -1, NULL, 0, ") + nulls + q("1, NULL, NULL, NULL) MATCHING (ID);"),
        models + q("2, NULL, NULL, NULL, NULL, ") + nulls + q("NULL, NULL, NULL, NULL) MATCHING (ID);"),
        models + q("3, 'Б', 2, NULL, 100.5, ") + nulls + q("1, NULL, NULL, NULL) MATCHING (ID);"),
        q("COMMIT;"),
        q("UPDATE OR INSERT INTO MODELS2SIDES (ID, NR, SIDE) VALUES (3, 1, 5) MATCHING (ID, NR);"),
        q("UPDATE OR INSERT INTO MODELS2SIDES (ID, NR, SIDE) VALUES (3, 2, -7) MATCHING (ID, NR);"),
        q("COMMIT;"),
        q("UPDATE OR INSERT INTO MODELS2TAXES (ID, NR, ITEM, MATINT, APAGES, ATIME, PROP_REASON, PROP_TAX, "
          "OBIK_REASON, OBIK_TAX, DOP_REASON, DOP_TAX, RAZN_REASON, RAZN_TAX) VALUES (3, 1, 'Такса ', NULL, NULL, "
          "NULL, NULL, 2.5, NULL, 0.01, NULL, NULL, NULL, NULL) MATCHING (ID, NR);"),
        q("COMMIT;"),
        q("COMMIT;"),
    };
    EXPECT_EQ(utf8(holderLines(setup.formPath(), QStringLiteral("mModels"))), utf8(expectedScript));
    // A zero-length value still has its line; a NULL one has none.
    EXPECT_EQ(utf8(holderLines(setup.formPath(), QStringLiteral("mSad"))),
              utf8(QStringList{QStringLiteral("1:"), QStringLiteral("3:00FF0A41")}));
}

TEST_F(ModelsExport, NonNullBlobOutsideModelsContentsFailsBeforeTheFormIsRead)
{
    TestDatabase database;
    // The blob columns added to MODELS2SIDES and MODELS2DETAIL are non-null, which SqlLiteral
    // refuses.
    database.run(QStringLiteral("alter table MODELS2SIDES add NOTE blob sub_type 1;"
                                "alter table MODELS2DETAIL add SADARZANIE blob sub_type 0;"
                                "insert into MODELS2SIDES (ID, NR, SIDE, NOTE) values (1, 1, 2, 'note');"
                                "insert into MODELS2DETAIL (ID, NR, CHILD, SADARZANIE) values (1, 1, 2, x'41')"));
    ExportSetup setup(database);
    // A form without holders: had the export read it, it would report the missing holder instead.
    const QByteArray damaged("object MainF: TMainF\r\nend\r\n");
    writeBytes(setup.formPath(), damaged);

    // NOTE is reported first; with it nulled, the next run reports the MODELS2DETAIL column, so
    // the tables are read in the script's order.
    EXPECT_EQ(utf8(setup.runMessage(false)), utf8(kFailure + q("Unsupported type: NOTE")));
    database.run(QStringLiteral("update MODELS2SIDES set NOTE = null"));
    EXPECT_EQ(utf8(setup.runMessage(false)), utf8(kFailure + q("Unsupported type: SADARZANIE")));
    // The damaged form stays as it was, and no backup is made.
    EXPECT_EQ(readBytes(setup.formPath()), damaged);
    EXPECT_EQ(setup.folderEntries(), QStringList{QStringLiteral("Main.form")});
    // A failed export leaves the transaction active, as a successful one does.
    EXPECT_TRUE(setup.dm().IBT.active());

    // Null blobs anywhere are plain NULL literals.
    database.run(QStringLiteral("update MODELS2DETAIL set SADARZANIE = null"));
    // The damaged form is replaced first, since a run on it would now fail on the missing holder.
    writeBytes(setup.formPath(), formWithoutSet());
    // 2 rows, one in MODELS2SIDES and one in MODELS2DETAIL, and no MODELS rows, hence no contents.
    EXPECT_EQ(utf8(setup.runMessage(true)), utf8(successText(2, 0)));
    EXPECT_TRUE(holderLines(setup.formPath(), QStringLiteral("mModels"))
                    .contains(QStringLiteral("UPDATE OR INSERT INTO MODELS2DETAIL (ID, NR, CHILD, SADARZANIE) VALUES "
                                             "(1, 1, 2, NULL) MATCHING (ID, NR);")));
}

TEST_F(ModelsExport, MissingFormFileShowsTheErrorBoxAndTouchesNothing)
{
    ExportSetup setup(*s_reference);
    QFile::remove(setup.formPath());
    const QString folderNamedLikeTheForm = setup.folder() + QStringLiteral("/folder/Main.form");
    // A folder with the form's name is not taken as the form.
    QDir().mkpath(folderNamedLikeTheForm);
    const QString danglingLink = setup.folder() + QStringLiteral("/link.form");
    // A link whose target does not exist is reported as a missing file.
    QFile::link(setup.folder() + QStringLiteral("/nowhere.form"), danglingLink);
    // Connecting left the transaction open; the export must not start it again.
    if (setup.dm().IBT.active())
        setup.dm().IBT.commit();

    // A form file named by the user is named back; the window's text stays for the one beside the program.
    std::vector<std::pair<QString, QString>> cases;
    for (const QString& path : {setup.formPath(), folderNamedLikeTheForm, danglingLink})
        cases.emplace_back(path, QStringLiteral("Не е намерен файлът %1.").arg(QDir::toNativeSeparators(path)));
    // The path beside the program is checked only when no form is there, so a built tree with the
    // form does not skip the other cases.
    if (!QFileInfo::exists(formSourcePathBesideProgram()))
        cases.emplace_back(formSourcePathBesideProgram(), QStringLiteral("Не е намерен Main до програмата."));
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(utf8(path));
        const auto shown = setup.run(false, path);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(utf8(shown.front().kind), "error");
        EXPECT_EQ(utf8(shown.front().text), utf8(text));
        // After the error the transaction is still closed, so the export reports the missing file
        // before opening it.
        EXPECT_FALSE(setup.dm().IBT.active());
    }
    // A failed run creates nothing, such as a backup, in the folder.
    EXPECT_EQ(setup.folderEntries(), (QStringList{QStringLiteral("folder"), QStringLiteral("link.form")}));
}

TEST_F(ModelsExport, HolderErrorsLeaveTheFormAndTheBackupAsTheyWere)
{
    ExportSetup setup(*s_reference);
    const QByteArray form = formWithoutSet();
    QByteArray lfOnly = form;
    lfOnly.replace("\r\n", "\n");
    const qsizetype sadStart = form.indexOf("object mSad: TMemo");
    QByteArray noSadEnd = form;
    // 19 is the length of "    ReadOnly = True"; replacing mSad's marker alone leaves mSad without
    // an end while mModels stays whole.
    noSadEnd.replace(noSadEnd.indexOf("    ReadOnly = True", sadStart), 19, "    ReadOnly = False");
    QByteArray noModels = form;
    noModels.replace("object mModels: TMemo", "object mModel: TMemo");

    const struct
    {
        QByteArray form;
        const char* message;
    } cases[] = {
        {noModels, "В Main няма мемо mModels"},
        {lfOnly, "В Main няма Lines.Strings на mModels"},
        {noSadEnd, "В Main не е намерен краят на mSad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        writeBytes(setup.formPath(), c.form);
        writeBytes(setup.backupPath(), "an earlier backup");
        EXPECT_EQ(utf8(setup.runMessage(false)), utf8(kFailure + q(c.message)));
        EXPECT_EQ(readBytes(setup.formPath()), c.form);
        // The old backup stays when a holder fails, and the folder still holds only the two files.
        EXPECT_EQ(readBytes(setup.backupPath()), "an earlier backup");
        EXPECT_EQ(setup.folderEntries().size(), 2);
    }
}

TEST_F(ModelsExport, ReadOnlyFormFileFailsWithTheSystemTextAndKeepsBothFiles)
{
    ExportSetup setup(*s_reference);
    const QByteArray form = readBytes(setup.formPath());
    writeBytes(setup.backupPath(), "an earlier backup");
    ASSERT_TRUE(QFile::setPermissions(setup.formPath(),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));

    // The message names the native path and ends with the system's text for EACCES.
    EXPECT_EQ(utf8(setup.runMessage(false)), utf8(kFailure + q("Файлът ") + QDir::toNativeSeparators(setup.formPath())
                                                  + q(" не може да се запише: ") + qt_error_string(EACCES)));
    EXPECT_EQ(readBytes(setup.formPath()), form);
    EXPECT_EQ(readBytes(setup.backupPath()), "an earlier backup");
    EXPECT_EQ(setup.folderEntries().size(), 2);
    // Write permission goes back to the owner once the checks are done.
    QFile::setPermissions(setup.formPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST_F(ModelsExport, SymlinkedFormFileGetsTheNewContentAndStaysALink)
{
    // A developers' build: Main.form beside the program links to the source tree's file.
    ExportSetup setup(*s_reference);
    const QString sourceFolder = setup.folder() + QStringLiteral("/source/resources");
    const QString programFolder = setup.folder() + QStringLiteral("/program");
    ASSERT_TRUE(QDir().mkpath(sourceFolder) && QDir().mkpath(programFolder));
    const QString sourceForm = sourceFolder + QStringLiteral("/Main.form");
    const QString linkedForm = programFolder + QStringLiteral("/Main.form");
    const QByteArray original = formWithoutSet();
    writeBytes(sourceForm, original);
    // A relative link, as a build directory would hold it; the export must write through it rather
    // than replace it.
    ASSERT_TRUE(QFile::link(QStringLiteral("../source/resources/Main.form"), linkedForm));
    // A form file open to everyone (made under umask 000) keeps its mode; the copy of the office's models does not.
    ASSERT_EQ(::chmod(QFile::encodeName(sourceForm).constData(), 0666), 0);

    ScriptedPrompt prompt;
    EXPECT_TRUE(exportStandardModels(setup.dm(), prompt, linkedForm)) << utf8(prompt.lastText());

    EXPECT_TRUE(QFileInfo(linkedForm).isSymLink());
    // The link still points at the same target, and that target holds the new content.
    EXPECT_EQ(QFileInfo(linkedForm).symLinkTarget(), QFileInfo(sourceForm).absoluteFilePath());
    EXPECT_EQ(memoLines(formTextFromBytes(readBytes(sourceForm)), QStringLiteral("mSad")).size(), 105);
    const QFileInfo backup(linkedForm + QStringLiteral(".before_export"));
    // The backup is a regular file beside the link, holding the content from before the export.
    EXPECT_FALSE(backup.isSymLink());
    EXPECT_EQ(readBytes(backup.filePath()), original);
    struct stat formInfo = {};
    struct stat backupInfo = {};
    ASSERT_EQ(::stat(QFile::encodeName(sourceForm).constData(), &formInfo), 0);
    ASSERT_EQ(::stat(QFile::encodeName(backup.filePath()).constData(), &backupInfo), 0);
    EXPECT_EQ(formInfo.st_mode & 0777, 0666u);
    EXPECT_EQ(backupInfo.st_mode & 0777, 0600u);
    // The source folder still holds only the form: neither backup nor temporary file goes there.
    EXPECT_EQ(QDir(sourceFolder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Main.form")});
}

TEST_F(ModelsExport, ClosedConnectionFailsWithTheLayersTextAndKeepsTheForm)
{
    ExportSetup setup(*s_reference, false);
    const QByteArray form = readBytes(setup.formPath());
    const QString message = setup.runMessage(false);
    EXPECT_TRUE(message.startsWith(kFailure)) << utf8(message);
    // Only the prefix is pinned; the text after it comes from the database layer.
    EXPECT_GT(message.size(), kFailure.size());
    EXPECT_EQ(readBytes(setup.formPath()), form);
    EXPECT_EQ(setup.folderEntries(), QStringList{QStringLiteral("Main.form")});
}

// A column of a type that only a version 4 server has fails the export by its name, whatever its values: read in
// the legacy form a connection asks for, its values would go into the form changed. A version 3 server gives the
// same tables without it as before.
TEST_F(ModelsExport, AVersion4ColumnFailsByItsNameBeforeAnyRowIsWritten)
{
    const QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4");
    // The test runs only when a version 4 server is named in the environment.
    if (server4.isEmpty())
        GTEST_SKIP() << "SELVARA_TEST_SERVER4 is not set";
    TestDatabase database(server4, TestDatabase::databaseFolder());
    database.run(QStringLiteral("insert into MODELS (ID, NAME) values (1, 'Модел');"
                                "insert into MODELS (ID, NAME) values (2, 'Друг')"));
    const struct
    {
        const char* ddl;
        const char* undo;
        const char* failure;
    } cases[] = {
        {"alter table MODELS2TAXES add RATE decfloat(16)", "alter table MODELS2TAXES drop RATE",
         "Unsupported type: RATE"},
        {"alter table MODELS2DETAIL add BIG int128", "alter table MODELS2DETAIL drop BIG", "Unsupported type: BIG"},
        {"alter table MODELS add STAMPED timestamp with time zone", "alter table MODELS drop STAMPED",
         "Unsupported type: STAMPED"},
        {"alter table MODELS2SIDES add AT_TIME time with time zone", "alter table MODELS2SIDES drop AT_TIME",
         "Unsupported type: AT_TIME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ddl);
        database.run(QString::fromUtf8(c.ddl));
        // A new setup per case opens its own connection, which sees the column just added.
        ExportSetup setup(database);
        writeBytes(setup.formPath(), formWithoutSet());
        EXPECT_EQ(utf8(setup.runMessage(false)), utf8(kFailure + QString::fromUtf8(c.failure)));
        // The form stays as it was, so the failure comes before anything is written.
        EXPECT_EQ(readBytes(setup.formPath()), formWithoutSet());
        // This setup's connection is closed before the column is dropped again, and the drop makes
        // the next case start from the plain tables.
        setup.dm().IBD.close();
        database.run(QString::fromUtf8(c.undo));
    }
    ExportSetup setup(database);
    writeBytes(setup.formPath(), formWithoutSet());
    // With each added column dropped, the two name-only MODELS rows export as 2 rows and no
    // contents.
    EXPECT_EQ(utf8(setup.runMessage(true)), utf8(successText(2, 0)));
}
