/*
 * Tests the standard-models import (importStandardModels) and its two line parsers
 * (parseContentsLine and parseModelId) against real test databases. Office pairs a test database
 * holding demo data with a TDM data module, and its import helper runs one import with a fresh
 * ScriptedPrompt, then collects the texts shown and the ModelsImportReport. modelTables turns the
 * four model tables into text rows keyed by ID or "ID,NR", read through the test database's own
 * connection, so whole tables compare by string equality. The fixture loads a reference database
 * once per suite, and tests compare the import's result against it. The cases cover success,
 * declining, parse errors, lock conflicts, unknown statements, a closed connection, schema checks,
 * and grouped against one-by-one delivery.
 */
#include "models/ModelsImport.h"
#include "data/AppError.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/EmbeddedForm.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"

#include <QMap>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Text of the confirmation question; importMessage checks that it is the first text of every run
// that reaches the question, shown as a "confirm".
const QString kWarning =
    q("Ще бъдат ПРЕЗАПИСАНИ всички макети (модели) със стандартните. Всички ваши промени в тях, в таксите и в "
      "страните им ще бъдат ЗАГУБЕНИ.\r\rПреди да продължите направете резервно копие на базата. Продължавате ли?");
const QString kSuccess = q("Стандартните модели са заредени УСПЕШНО");
// Start of every failure message; the rest is the error, e.g. kFailure + "'12a' не е цяло число"
// for a bad contents ID, or a schema message plus a fixed closing line.
const QString kFailure = q("НЕУСПЕШНО изпълнение\r");
// Shown alone as an "info" text, with no question, when the script lacks the models statement.
const QString kNotEmbedded = q("Скриптът със стандартните модели не е вграден в модула.");
// The tables the set writes, in the order a full success reports them in committedTables;
// modelTables and expectSameTables walk them in this order.
const QStringList kSetTables = {QStringLiteral("MODELS"), QStringLiteral("MODELS2SIDES"),
                                QStringLiteral("MODELS2TAXES"), QStringLiteral("MODELS2DETAIL")};

// The standard script as embedded under "mModels"; tests split it on "\r\n" and find rows by line
// number, so its line layout matters to them.
QString carriedScript()
{
    return EmbeddedForm::holderText(QStringLiteral("mModels"));
}

// The embedded contents list, one "ID:hex" line per model, as the ContentsLine test parses them.
QStringList carriedContents()
{
    return EmbeddedForm::holderLines(QStringLiteral("mSad"));
}

// Key ("ID" or "ID,NR") -> every column as NAME=value; blobs as hex, so that contents compare byte for byte.
using TableRows = QMap<QString, QString>;
using ModelTables = QMap<QString, TableRows>;

// Reads each table ordered by its key and renders every row as one string, so two snapshots
// compare row by row. With withContents false the SADARZANIE column is left out, for runs that
// leave contents unwritten. Example: MODELS row ID 8 has key "8"; MODELS2SIDES row ID 500, NR 1
// has key "500,1".
ModelTables modelTables(TestDatabase& database, bool withContents = true)
{
    ModelTables tables;
    Connection& connection = database.connection();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    // One transaction serves all four reads and is committed only after the last table.
    transaction.start();
    Statement statement(connection, transaction);
    for (const QString& table : kSetTables) {
        // Only MODELS is keyed by ID alone; the other tables also need NR to tell their rows
        // apart.
        const bool models = table == QStringLiteral("MODELS");
        statement.setSql(QStringLiteral("select * from ") + table
                         + (models ? QStringLiteral(" order by ID") : QStringLiteral(" order by ID, NR")));
        // tables[table] creates the entry even when the select returns no rows, so an empty table
        // compares as an empty TableRows.
        TableRows& rows = tables[table];
        for (statement.execute(); !statement.eof(); statement.next()) {
            const QString key = models ? statement.fieldByName(QStringLiteral("ID")).asString()
                                       : statement.fieldByName(QStringLiteral("ID")).asString() + QLatin1Char(',')
                                             + statement.fieldByName(QStringLiteral("NR")).asString();
            QStringList values;
            for (int i = 0; i < statement.columnCount(); ++i) {
                const Field field = statement.field(i);
                if (!withContents && field.name() == QStringLiteral("SADARZANIE"))
                    continue;
                // NULL stays unquoted while values are quoted, so NULL and an empty string render
                // differently.
                QString value = QStringLiteral("NULL");
                if (!field.isNull())
                    value = field.type() == 520 ? QStringLiteral("x'") + QString::fromLatin1(field.asBytes().toHex())
                                                      + QLatin1Char('\'')
                                                : QLatin1Char('\'') + field.asString() + QLatin1Char('\'');
                values << field.name() + QLatin1Char('=') + value;
            }
            rows.insert(key, values.join(QStringLiteral("; ")));
        }
        // The statement is closed before setSql reuses it for the next table.
        statement.close();
    }
    transaction.commit();
    return tables;
}

// The rows of `actual` under the keys of `expected` must equal them; the rest of `actual` is returned.
TableRows expectRowsOf(const TableRows& expected, const TableRows& actual, const QString& table)
{
    // Works on a copy: each expected key is removed as it is checked, so what remains is only the
    // rows that actual has beyond expected. A key actual lacks compares as "<missing>", so the
    // failure names it.
    TableRows rest = actual;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        EXPECT_EQ(utf8(rest.value(it.key(), QStringLiteral("<missing>"))), utf8(it.value()))
            << utf8(table) << " " << utf8(it.key());
        rest.remove(it.key());
    }
    return rest;
}

void expectSameRows(const TableRows& expected, const TableRows& actual, const QString& table)
{
    const TableRows rest = expectRowsOf(expected, actual, table);
    // Any leftover key is a row that expected does not hold; all of them are listed in the
    // failure.
    EXPECT_TRUE(rest.isEmpty()) << utf8(table) << " has more rows: " << utf8(rest.keys().join(QLatin1Char(' ')));
}

void expectSameTables(const ModelTables& expected, const ModelTables& actual)
{
    // value() gives an empty map for a table absent from either side, so the comparison still runs
    // and reports every row of the other side.
    for (const QString& table : kSetTables)
        expectSameRows(expected.value(table), actual.value(table), table);
}

// NULL as std::nullopt, so that an empty value and NULL differ.
std::optional<QByteArray> contentsOf(TestDatabase& database, int id)
{
    // The first query separates a non-NULL value from NULL or a missing row, both returned as
    // nullopt; the blob is read only when a value exists, so an empty value comes back as an empty
    // QByteArray rather than nullopt.
    const QString where = QStringLiteral(" from MODELS where ID = ") + QString::number(id);
    if (!database.scalar(QStringLiteral("select 1") + where + QStringLiteral(" and SADARZANIE is not null")))
        return std::nullopt;
    return database.blob(QStringLiteral("select SADARZANIE") + where);
}

// An office database (schema and demo data) and the data module connected to it.
class Office
{
public:
    // demoData false starts from the schema alone; connect false leaves IBD closed, so a test can
    // change the schema first or check the failure on a closed connection.
    explicit Office(bool demoData = true, bool connect = true)
    {
        if (demoData)
            database.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        // The module is given the test database's connection string and the recording view, which
        // keeps what it shows.
        dm = std::make_unique<TDM>(view, QStringList{database.connectionString()});
        if (connect)
            dm->IBD.open();
    }

    // What one import returned, showed (kind and text, in order) and reported.
    struct Run
    {
        bool ok = false;
        std::vector<ScriptedPrompt::Shown> shown;
        ModelsImportReport report;
    };

    // One import with a fresh prompt that answers the question with `answer` (none queued: unanswered).
    Run import(const QString& script, const QStringList& contents, std::optional<bool> answer = true)
    {
        // A fresh prompt per run keeps queued answers and shown texts from carrying over between
        // runs; with no answer queued the question stays unanswered, which
        // AnythingButYesChangesNothing expects to decline like No.
        ScriptedPrompt prompt;
        if (answer)
            prompt.queueAnswer(*answer);
        Run run;
        // Runs with the import's default delivery; only the grouped test passes one explicitly.
        run.ok = importStandardModels(*dm, prompt, script, contents, &run.report);
        run.shown = prompt.shown();
        return run;
    }

    // A run that asked once and then showed one plain message; returns that message.
    QString importMessage(const QString& script, const QStringList& contents, bool expectSuccess,
                          ModelsImportReport* report = nullptr)
    {
        const Run run = import(script, contents);
        EXPECT_EQ(run.ok, expectSuccess);
        if (report)
            *report = run.report;
        // A normal run shows exactly two texts, the question and then the outcome; any other count
        // is a failure, and the empty return makes the caller's text comparison fail too.
        if (run.shown.size() != 2) {
            ADD_FAILURE() << "shown " << run.shown.size() << " texts";
            return {};
        }
        EXPECT_EQ(utf8(run.shown[0].kind), "confirm");
        EXPECT_EQ(utf8(run.shown[0].text), utf8(kWarning));
        EXPECT_EQ(utf8(run.shown[1].kind), "message");
        return run.shown[1].text;
    }

    // The data module goes first, so that it has closed its connection when the database is dropped.
    RecordingMainView view;
    TestDatabase database;
    std::unique_ptr<TDM> dm;
};

}  // namespace

// Rules the cases pin down. Whitespace and control characters are trimmed at both ends. The ID is
// the raw text before the first colon, e.g. "8 " or "12a". A line with no colon or an empty ID is
// skipped. The value holds one byte per two characters, and an odd last nibble is dropped
// ("4142434" gives 414243). From the first pair that is not hex, every byte is zero, e.g. "41
// 4243" gives 41 00 00 and "2:41" gives 00 00. Hex digits of either case are accepted.
TEST(ContentsLine, ReadsTheIdAndTheValueByTheLineRules)
{
    // Each case follows a line with a longer value, so that bytes left from an earlier line would show.
    const struct
    {
        const char* line;
        const char* id;   // nullptr: the line is skipped
        const char* hex;  // the value, lower-case hex
    } cases[] = {
        {"8:CDCED2C0D0C8C0CBC5CD", "8", "cdced2c0d0c8c0cbc5cd"},
        {" \t8:4142\t \r", "8", "4142"},
        {"\x01\x1f 30:41\x7f", "30", "41"},
        {"", nullptr, ""},
        {" \t \r\n", nullptr, ""},
        {"8", nullptr, ""},
        {"4142434445", nullptr, ""},
        {":4142", nullptr, ""},
        {"\t :4142", nullptr, ""},
        {"8:", "8", ""},
        {" 8: ", "8", ""},
        {"8:4142434", "8", "414243"},
        {"8:4", "8", ""},
        {"8:6a6b6C6d", "8", "6a6b6c6d"},
        {"8:abcdef", "8", "abcdef"},
        {"8:41G24344", "8", "41000000"},
        {"8:41 4243", "8", "410000"},
        {"8:G1424344", "8", "00000000"},
        {"8:4Ж42", "8", "0000"},
        {"1:2:41", "1", "0000"},
        {"12a:41", "12a", "41"},
        {"8 :41", "8 ", "41"},
        {"-5:41", "-5", "41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // idText stays unchecked text here; turning it into an integer is parseModelId's job,
        // tested below.
        const std::optional<ContentsLine> parsed = parseContentsLine(q(c.line));
        if (!c.id) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(utf8(parsed->idText), c.id);
        EXPECT_EQ(parsed->value.toHex().toStdString(), c.hex);
    }
}

// Accepts an optional sign and leading zeros within the 32-bit int range; rejects spaces,
// decimals, exponents, a hex prefix, out-of-range values and non-digit text by throwing AppError
// whose text quotes the input.
TEST(ContentsLine, IdPartIsAnIntegerOrAnErrorNamingIt)
{
    const struct
    {
        const char* text;
        int value;
    } integers[] = {
        {"8", 8}, {"007", 7}, {"-3", -3}, {"+5", 5}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
    for (const auto& c : integers) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseModelId(q(c.text)), c.value);
    }
    for (const char* text : {"12a", "", "-", "8 ", " 8", "1.0", "1e3", "0x10", "2147483648", "-2147483649",
                             "99999999999999999999", "\xd9\xa3"}) {
        SCOPED_TRACE(text);
        try {
            parseModelId(q(text));
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(utf8(e.text()), "'" + std::string(text) + "' не е цяло число");
        }
    }
}

// The reference rows of this version, shared by the tests that compare against them.
class ModelsImport : public ::testing::Test
{
protected:
    // Builds the reference database from models_reference.sql once for the whole suite and keeps
    // two snapshots of it, with and without contents, so tests compare against the expected set
    // rather than hard-coded rows.
    static void SetUpTestSuite()
    {
        s_reference = new TestDatabase();
        s_reference->run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
        s_referenceTables = new ModelTables(modelTables(*s_reference));
        s_referenceWithoutContents = new ModelTables(modelTables(*s_reference, false));
    }
    static void TearDownTestSuite()
    {
        delete s_referenceWithoutContents;
        delete s_referenceTables;
        delete s_reference;
        s_reference = nullptr;
    }

    // Kept open for the suite's lifetime; the snapshots below were taken from it in
    // SetUpTestSuite.
    static TestDatabase* s_reference;
    static ModelTables* s_referenceTables;
    static ModelTables* s_referenceWithoutContents;
};

TestDatabase* ModelsImport::s_reference = nullptr;
ModelTables* ModelsImport::s_referenceTables = nullptr;
ModelTables* ModelsImport::s_referenceWithoutContents = nullptr;

TEST_F(ModelsImport, CarriedSetOverwritesTheStandardRowsAndKeepsTheOfficesOwn)
{
    Office office;
    // The demo office holds contents for 101; give 102 some too: neither has a line in the contents list.
    office.database.run(q("UPDATE OR INSERT INTO MODELS (ID, NAME, SADARZANIE) VALUES (102, 'СТАРО', x'4142') "
                          "MATCHING (ID)"));
    // Snapshot before the import: rows of the office's own are later checked against it.
    const ModelTables before = modelTables(office.database);
    // Keys sort as text.
    ASSERT_EQ(utf8(before[QStringLiteral("MODELS")].keys()), utf8(QStringList{"1", "101", "102", "30", "500", "8"}));

    // The report records the outcome, the stage that failed, the committed tables and how many
    // contents values were written.
    ModelsImportReport report;
    EXPECT_EQ(utf8(office.importMessage(carriedScript(), carriedContents(), true, &report)), utf8(kSuccess));
    EXPECT_TRUE(office.dm->IBT.active());
    EXPECT_EQ(report.outcome, ModelsImportReport::Outcome::Succeeded);
    EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::None);
    EXPECT_EQ(utf8(report.committedTables), utf8(kSetTables));
    // The number of contents values written for the embedded list.
    EXPECT_EQ(report.contentsWritten, 105);

    // Read through another attachment: only committed work counts.
    const ModelTables first = modelTables(office.database);
    // Rows that the reference set lacks are the office's own; they must stay exactly as before.
    // "1,3" is kept although model 1 is standard, because the set has no row with that key.
    const QMap<QString, QStringList> ownKeys = {
        {QStringLiteral("MODELS"), {"500"}},
        {QStringLiteral("MODELS2SIDES"), {"1,3", "500,1"}},
        {QStringLiteral("MODELS2TAXES"), {"500,1"}},
        {QStringLiteral("MODELS2DETAIL"), {}},
    };
    for (const QString& table : kSetTables) {
        // expectRowsOf checks the reference rows and returns the rest, which must be just the own
        // keys.
        const TableRows own = expectRowsOf((*s_referenceTables)[table], first[table], table);
        EXPECT_EQ(utf8(own.keys()), utf8(ownKeys[table])) << utf8(table);
        for (auto it = own.cbegin(); it != own.cend(); ++it)
            EXPECT_EQ(utf8(it.value()), utf8(before[table].value(it.key()))) << utf8(table) << " " << utf8(it.key());
    }
    // 101 and 102 are rows of the standard set (only 500 is the office's own) and have no contents
    // line, so both end with NULL contents although each held a value before.
    EXPECT_FALSE(contentsOf(office.database, 101).has_value());
    EXPECT_FALSE(contentsOf(office.database, 102).has_value());
    // Model 8 gets the bytes of its contents line.
    EXPECT_EQ(contentsOf(office.database, 8), QByteArray::fromHex("CDCED2C0D0C8C0CBC5CD20C0CAD220CFCE20C6D1CA"));

    // A second run over its own result succeeds and changes nothing, so the import can be
    // repeated.
    EXPECT_EQ(utf8(office.importMessage(carriedScript(), carriedContents(), true)), utf8(kSuccess));
    expectSameTables(first, modelTables(office.database));
}

// The script is recognised only by the exact upper-case text "UPDATE OR INSERT INTO MODELS" with
// single spaces: an empty script, lower case, MODEL and a double space are all reported as not
// embedded, with only an info text, no question, and IBT left as it was.
TEST_F(ModelsImport, ScriptWithoutTheModelsStatementOnlyInforms)
{
    Office office;
    const ModelTables before = modelTables(office.database);
    const bool wasActive = office.dm->IBT.active();
    const QString lowerCase = carriedScript().replace(QStringLiteral("UPDATE OR INSERT INTO MODELS"),
                                                      QStringLiteral("update or insert into MODELS"));
    for (const QString& script : {QString(), lowerCase, QStringLiteral("UPDATE OR INSERT INTO MODEL (ID) VALUES (1);"),
                                  QStringLiteral("UPDATE OR  INSERT INTO MODELS (ID) VALUES (1) MATCHING (ID);")}) {
        SCOPED_TRACE(utf8(script.left(40)));
        const Office::Run run = office.import(script, carriedContents());
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.report.outcome, ModelsImportReport::Outcome::NotEmbedded);
        ASSERT_EQ(run.shown.size(), 1u);
        EXPECT_EQ(utf8(run.shown[0].kind), "info");
        EXPECT_EQ(utf8(run.shown[0].text), utf8(kNotEmbedded));
        EXPECT_EQ(office.dm->IBT.active(), wasActive);
    }
    // Ends whatever IBT holds, as the program would at its end, so the comparison covers what
    // would last.
    if (office.dm->IBT.active())
        office.dm->IBT.commit();
    expectSameTables(before, modelTables(office.database));
}

TEST_F(ModelsImport, AnythingButYesChangesNothing)
{
    Office office;
    const ModelTables before = modelTables(office.database);
    // No and an unanswered question must both decline, show only the question and write nothing.
    for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
        SCOPED_TRACE(answer ? "No" : "unanswered");
        const Office::Run run = office.import(carriedScript(), carriedContents(), answer);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.report.outcome, ModelsImportReport::Outcome::Declined);
        ASSERT_EQ(run.shown.size(), 1u);
        EXPECT_EQ(utf8(run.shown[0].kind), "confirm");
        EXPECT_EQ(utf8(run.shown[0].text), utf8(kWarning));
    }
    if (office.dm->IBT.active())
        office.dm->IBT.commit();
    expectSameTables(before, modelTables(office.database));
}

TEST_F(ModelsImport, ContentsLinesWriteTheirValuesAndSkipTheRest)
{
    // Without demo data, the only rows are this script's 1 to 8 (all NULL contents) and the
    // office's own 9.
    Office office(false);
    office.database.run(QStringLiteral("INSERT INTO MODELS (ID, NAME, SADARZANIE) VALUES (9, 'OWN', x'5A5A')"));
    QString script;
    for (int id = 1; id <= 8; ++id)
        script += QStringLiteral("UPDATE OR INSERT INTO MODELS (ID, NAME, SADARZANIE) VALUES (%1, 'M%1', NULL) "
                                 "MATCHING (ID);\r\n")
                      .arg(id);
    script += QStringLiteral("COMMIT;");
    // 1 is trimmed and written; the empty, tab, "2" and ":4142" lines are skipped, so 2 stays
    // NULL; "3:" writes an empty non-NULL value; 4 drops its odd nibble; 6 becomes 41 00 00 00
    // after the bad pair.
    const QStringList contents = {
        QStringLiteral(" \t1:4142 \t"), QString(),
        QStringLiteral("\t"),           QStringLiteral("2"),
        QStringLiteral(":4142"),        QStringLiteral("3:"),
        QStringLiteral("4:4142434"),    QStringLiteral("5:6a6B6c6D7e7F"),
        QStringLiteral("6:41G24344"),   QStringLiteral("999:4142"),
        QStringLiteral("7:7e7f"),
    };

    ModelsImportReport report;
    EXPECT_EQ(utf8(office.importMessage(script, contents, true, &report)), utf8(kSuccess));
    // Seven lines reach the writing step: 1, 3, 4, 5, 6, 999 and 7. The count includes 999
    // although no MODELS row with that ID exists and none is created.
    EXPECT_EQ(report.contentsWritten, 7);
    const struct
    {
        int id;
        std::optional<QByteArray> value;
    } expected[] = {
        {1, QByteArray("AB")},
        {2, std::nullopt},
        {3, QByteArray("")},
        {4, QByteArray("ABC")},
        {5, QByteArray::fromHex("6A6B6C6D7E7F")},
        {6, QByteArray::fromHex("41000000")},
        {7, QByteArray::fromHex("7E7F")},
        {8, std::nullopt},
        {9, QByteArray("ZZ")},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const std::optional<QByteArray> value = contentsOf(office.database, e.id);
        ASSERT_EQ(value.has_value(), e.value.has_value());
        if (value) {
            EXPECT_EQ(value->toHex().toStdString(), e.value->toHex().toStdString());
        }
    }
    EXPECT_EQ(office.database.scalar(QStringLiteral("select count(*) from MODELS where ID = 999")),
              QStringLiteral("0"));
}

TEST_F(ModelsImport, IdThatIsNotAnIntegerUndoesThisRunsContentsAndKeepsTheScriptsRows)
{
    Office office;
    const ModelTables before = modelTables(office.database);
    QStringList contents = carriedContents();
    // Inserted at index 50, the bad line is the 51st (contentsLine counts from 1), after 50
    // written values.
    contents.insert(50, QStringLiteral("12a:4142"));

    ModelsImportReport report;
    EXPECT_EQ(utf8(office.importMessage(carriedScript(), contents, false, &report)),
              utf8(kFailure + q("'12a' не е цяло число")));
    EXPECT_TRUE(office.dm->IBT.active());
    EXPECT_EQ(report.outcome, ModelsImportReport::Outcome::Failed);
    EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::Contents);
    // The script stage finished, so scriptLine is 0 and every table is reported committed.
    EXPECT_EQ(report.contentsLine, 51);
    EXPECT_EQ(report.contentsWritten, 50);
    EXPECT_EQ(report.scriptLine, 0);
    EXPECT_EQ(utf8(report.committedTables), utf8(kSetTables));
    // What the failed run left in IBT would be committed at the program's end: it must hold nothing.
    office.dm->IBT.commit();

    // Compared without contents: the script's rows are in place, but the contents stage failed.
    const ModelTables after = modelTables(office.database, false);
    for (const QString& table : kSetTables)
        expectRowsOf((*s_referenceWithoutContents)[table], after[table], table);
    // The 50 values written before the bad line are undone: one row holds contents, and the own
    // row 500 is unchanged.
    EXPECT_EQ(office.database.scalar(QStringLiteral("select count(*) from MODELS where SADARZANIE is not null")),
              QStringLiteral("1"));
    EXPECT_EQ(utf8(modelTables(office.database)[QStringLiteral("MODELS")].value(QStringLiteral("500"))),
              utf8(before[QStringLiteral("MODELS")].value(QStringLiteral("500"))));

    // The standard models keep NULL contents until a run succeeds; the failed run left IBSQL and IBT usable.
    EXPECT_EQ(utf8(office.importMessage(carriedScript(), carriedContents(), true)), utf8(kSuccess));
    // After the successful rerun the whole reference set, contents included, is in place.
    const ModelTables fixed = modelTables(office.database);
    for (const QString& table : kSetTables)
        expectRowsOf((*s_referenceTables)[table], fixed[table], table);
}

TEST_F(ModelsImport, LockConflictOnAModelRowFailsAtOnce)
{
    Office office;
    const ModelTables before = modelTables(office.database);
    // The test database's connection holds an uncommitted update of model 1 in a transaction of
    // its own while the import runs.
    Connection& other = office.database.connection();
    Transaction holding(other, Transaction::EndAction::Rollback);
    holding.start();
    Statement hold(other, holding);
    hold.setSql(QStringLiteral("update MODELS set NAME = 'HELD' where ID = 1"));
    hold.execute();

    // The transaction does not wait: a waiting one would hang here, since the holder never ends on its own.
    ModelsImportReport report;
    const QString message = office.importMessage(carriedScript(), carriedContents(), false, &report);
    // Rolled back only after the import, so the conflict is in force for the whole run.
    holding.rollback();

    EXPECT_EQ(utf8(message), utf8(kFailure + report.errorText));
    EXPECT_TRUE(report.errorText.contains(QStringLiteral("concurrent update"))) << utf8(report.errorText);
    EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::Script);
    EXPECT_EQ(report.scriptLine, 2);
    EXPECT_TRUE(report.statementText.startsWith(QStringLiteral("UPDATE OR INSERT INTO MODELS (ID, NAME,")))
        << utf8(report.statementText);
    EXPECT_TRUE(report.committedTables.isEmpty());
    EXPECT_TRUE(office.dm->IBT.active());
    office.dm->IBT.commit();
    expectSameTables(before, modelTables(office.database));
}

TEST_F(ModelsImport, UnknownStatementInTheScriptFailsAndKeepsTheTablesCommittedBeforeIt)
{
    Office office;
    const ModelTables before = modelTables(office.database);
    QStringList script = carriedScript().split(QStringLiteral("\r\n"));
    ASSERT_EQ(utf8(script.at(162)), "COMMIT;");
    ASSERT_TRUE(script.at(166).startsWith(QStringLiteral("UPDATE OR INSERT INTO MODELS2TAXES")));
    // A tab does not separate words, so "UPDATE<tab>MODELS2TAXES" is no statement the runner knows.
    script.insert(166, QStringLiteral("UPDATE\tMODELS2TAXES SET ITEM = 'X' WHERE ID = 1;"));

    ModelsImportReport report;
    const QString message =
        office.importMessage(script.join(QStringLiteral("\r\n")), carriedContents(), false, &report);
    EXPECT_EQ(utf8(message), utf8(kFailure + report.errorText));
    EXPECT_TRUE(report.errorText.contains(QStringLiteral("167"))) << utf8(report.errorText);
    EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::Script);
    EXPECT_EQ(report.scriptLine, 167);
    EXPECT_TRUE(report.statementText.startsWith(QStringLiteral("UPDATE\tMODELS2TAXES"))) << utf8(report.statementText);
    // The COMMIT before the bad line has already made the first two tables permanent; the failure
    // does not undo them.
    EXPECT_EQ(utf8(report.committedTables), utf8(QStringList{"MODELS", "MODELS2SIDES"}));
    EXPECT_TRUE(office.dm->IBT.active());
    office.dm->IBT.commit();

    const ModelTables after = modelTables(office.database, false);
    for (const QString& table : {QStringLiteral("MODELS"), QStringLiteral("MODELS2SIDES")})
        expectRowsOf((*s_referenceWithoutContents)[table], after[table], table);
    const ModelTables withContents = modelTables(office.database);
    // The tables after the bad line keep their rows and contents exactly as before.
    for (const QString& table : {QStringLiteral("MODELS2TAXES"), QStringLiteral("MODELS2DETAIL")})
        expectSameRows(before[table], withContents[table], table);
    // The contents stage never ran, so contents stay as the script left them.
    EXPECT_EQ(office.database.scalar(QStringLiteral("select count(*) from MODELS where SADARZANIE is not null")),
              QStringLiteral("1"));
}

TEST_F(ModelsImport, ClosedConnectionFailsWithTheLayersText)
{
    // The connection is never opened, so the script's first step fails with the data layer's
    // not-open text, and IBT is never started.
    Office office(true, false);
    ModelsImportReport report;
    EXPECT_EQ(utf8(office.importMessage(carriedScript(), carriedContents(), false, &report)),
              utf8(kFailure + DbError::notOpen().text()));
    EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::Script);
    EXPECT_FALSE(office.dm->IBT.active());
}

// Everything a run of the import shows, reports and leaves, for comparing the grouped run with the run one by one.
struct ImportTrace
{
    // The defaulted == compares all four fields, so a grouped run must match a one-by-one run in
    // result, texts, report and final tables alike.
    bool ok = false;
    QStringList shown;
    QString report;
    QString tables;

    bool operator==(const ImportTrace&) const = default;
};

// Lets gtest print a whole trace when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ImportTrace& trace)
{
    return out << (trace.ok ? "succeeded" : "failed") << ", shown: " << utf8(trace.shown.join(QStringLiteral(" | ")))
               << "\n"
               << utf8(trace.report) << "\n"
               << utf8(trace.tables);
}

// Flattens every report field into one string, enums as integers, so two reports compare by plain
// equality.
QString reportText(const ModelsImportReport& report)
{
    return QStringLiteral("outcome %1, stage %2, error %3, script line %4 [%5], contents line %6, written %7, "
                          "committed %8, lock conflict %9")
        .arg(int(report.outcome))
        .arg(int(report.failedStage))
        .arg(report.errorText)
        .arg(report.scriptLine)
        .arg(report.statementText)
        .arg(report.contentsLine)
        .arg(report.contentsWritten)
        .arg(report.committedTables.join(QLatin1Char(',')))
        .arg(report.lockConflict);
}

// One line per row, "TABLE key: columns", in table and key order.
QString tablesText(const ModelTables& tables)
{
    QString text;
    for (auto table = tables.cbegin(); table != tables.cend(); ++table) {
        for (auto row = table->cbegin(); row != table->cend(); ++row)
            text += table.key() + QLatin1Char(' ') + row.key() + QStringLiteral(": ") + row.value() + QLatin1Char('\n');
    }
    return text;
}

TEST_F(ModelsImport, GroupedRunShowsReportsAndLeavesExactlyWhatTheRunOneByOneDoes)
{
    // Two offices; triggers refuse the one change that FAIL_AT names: a row of the script, or a model's contents.
    Office oneByOne;
    Office grouped;
    const struct
    {
        const char* table;
        const char* key;
    } injections[] = {
        {"MODELS", "TRIM(IIF(NEW.SADARZANIE IS NULL, 'MODELS', 'CONTENTS')) || ' ' || NEW.ID"},
        {"MODELS2SIDES", "'MODELS2SIDES ' || NEW.ID || ',' || NEW.NR"},
        {"MODELS2TAXES", "'MODELS2TAXES ' || NEW.ID || ',' || NEW.NR"},
        {"MODELS2DETAIL", "'MODELS2DETAIL ' || NEW.ID || ',' || NEW.NR"},
    };
    for (Office* office : {&oneByOne, &grouped}) {
        office->database.run(QStringLiteral("CREATE TABLE FAIL_AT (K VARCHAR(60)); "
                                            "CREATE EXCEPTION E_INJECTED 'injected failure'"));
        Connection& connection = office->database.connection();
        for (const auto& injection : injections) {
            // Each trigger is created in a transaction of its own and committed before the next.
            Transaction transaction(connection, Transaction::EndAction::Rollback);
            transaction.start();
            connection.executeImmediate(transaction,
                                        QStringLiteral("CREATE TRIGGER %1_INJECT FOR %1 BEFORE INSERT OR "
                                                       "UPDATE AS BEGIN IF (EXISTS(SELECT 1 FROM FAIL_AT "
                                                       "WHERE K = %2)) THEN EXCEPTION E_INJECTED; END")
                                            .arg(QLatin1String(injection.table), QLatin1String(injection.key)));
            transaction.commit();
        }
    }

    // The keys of the carried set's first, middle and last rows of a table, and of its contents lines.
    const QStringList script = carriedScript().split(QStringLiteral("\r\n"));
    // Finds every script row of a table by its leading literal ID (and NR for tables other than
    // MODELS), and returns the first key, the key at size/2 and the last key; e.g. five rows give
    // indices 0, 2 and 4.
    const auto rowKeys = [&script](const QString& table) {
        const QRegularExpression row(
            QStringLiteral("^UPDATE OR INSERT INTO %1 \\(.*\\) VALUES \\((\\d+)(?:, (\\d+))?").arg(table));
        QStringList keys;
        for (const QString& line : script) {
            const QRegularExpressionMatch match = row.match(line);
            if (match.hasMatch())
                keys << table + QLatin1Char(' ') + match.captured(1)
                            + (table == QStringLiteral("MODELS") ? QString() : QLatin1Char(',') + match.captured(2));
        }
        return QStringList{keys.first(), keys.at(keys.size() / 2), keys.last()};
    };
    QStringList contentsKeys;
    // The key of a contents line is "CONTENTS " plus its text up to the first colon.
    for (const QString& line : carriedContents())
        contentsKeys << QStringLiteral("CONTENTS ") + line.left(line.indexOf(QLatin1Char(':')));
    QStringList withBadId = carriedContents();
    withBadId.insert(60, QStringLiteral("12a:4142"));
    QStringList withLargeAndEmpty = carriedContents();
    // mid(9) drops the nine characters of "CONTENTS " to get back the ID. 80000 hex characters
    // make a 40000-byte value for one model, placed at index 30, and the line at index 40 gives
    // another model an empty value.
    withLargeAndEmpty.insert(30, contentsKeys.at(70).mid(9) + QLatin1Char(':') + QString(80000, QLatin1Char('A')));
    withLargeAndEmpty.insert(40, contentsKeys.at(80).mid(9) + QLatin1Char(':'));

    struct Case
    {
        QString name;
        QString failAt;
        QStringList contents;
        bool succeeds;
    };
    std::vector<Case> cases = {
        {QStringLiteral("no failure"), {}, carriedContents(), true},
        {QStringLiteral("first contents line"), contentsKeys.first(), carriedContents(), false},
        {QStringLiteral("a middle contents line"), contentsKeys.at(52), carriedContents(), false},
        {QStringLiteral("last contents line"), contentsKeys.last(), carriedContents(), false},
        {QStringLiteral("an ID that is not an integer"), {}, withBadId, false},
        {QStringLiteral("a value larger than a parameter, and an empty one"), {}, withLargeAndEmpty, true},
        {QStringLiteral("a line after a large value"), contentsKeys.at(75), withLargeAndEmpty, false},
    };
    // Adds a refused first, middle and last row for each table, nine cases in all for the script
    // stage.
    for (const char* table : {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"}) {
        const QStringList keys = rowKeys(QLatin1String(table));
        const char* const where[] = {"first", "middle", "last"};
        for (int i = 0; i < 3; ++i)
            cases.push_back({QStringLiteral("%1 row of %2").arg(QLatin1String(where[i]), QLatin1String(table)),
                             keys.at(i), carriedContents(), false});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.name));
        std::optional<ImportTrace> expected;
        for (Office* office : {&oneByOne, &grouped}) {
            // The first office always runs one by one and the second grouped; the one-by-one trace
            // of each case becomes the expected one.
            const Delivery delivery = office == &grouped ? Delivery::Grouped : Delivery::OneByOne;
            SCOPED_TRACE(delivery == Delivery::Grouped ? "grouped" : "one by one");
            // FAIL_AT is emptied first, so that no key left from the previous case can fire a
            // trigger while the demo rows are restored.
            office->database.run(QStringLiteral("DELETE FROM FAIL_AT"));
            office->database.restoreDemoRows(kSetTables);
            office->database.run(QStringLiteral("INSERT INTO FAIL_AT (K) VALUES ('%1')").arg(c.failAt));

            ScriptedPrompt prompt;
            prompt.queueAnswer(true);
            ModelsImportReport report;
            ImportTrace trace;
            trace.ok = importStandardModels(*office->dm, prompt, carriedScript(), c.contents, &report, delivery);
            trace.shown = prompt.texts();
            trace.report = reportText(report);
            // What the run left in IBT would be committed at the program's end.
            office->dm->IBT.commit();
            trace.tables = tablesText(modelTables(office->database));
            EXPECT_EQ(trace.ok, c.succeeds) << trace;
            if (!expected)
                expected = trace;
            else
                EXPECT_EQ(trace, *expected);
        }
    }
}

// A table or column that the import writes and the database lacks (or holds in a type the value cannot take) would
// fail the import after the script had committed its first tables, for good: the check refuses it before any
// change, with the failure message naming what is missing.
TEST_F(ModelsImport, SchemaThatCannotTakeTheSetStopsTheImportBeforeAnyChange)
{
    // 1-based number of the first script line containing text, or 0 when no line does.
    const auto firstLineOf = [](const QString& text) {
        const QStringList lines = carriedScript().split(QStringLiteral("\r\n"));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(text))
                return static_cast<int>(i + 1);
        }
        return 0;
    };
    // Each schema change, the failure message it must give (with the script line of the first
    // statement that needs the missing part), and the one item report.mustFixFirst must name.
    const struct
    {
        const char* change;
        QString message;
        const char* mustFixFirst;
    } cases[] = {
        {"drop table models2detail",
         QStringLiteral("В базата липсва таблицата MODELS2DETAIL (скриптът на моделите, ред %1).")
             .arg(firstLineOf(QStringLiteral("INTO MODELS2DETAIL"))),
         "таблица MODELS2DETAIL"},
        {"alter table models2taxes drop item",
         QStringLiteral("В таблицата MODELS2TAXES липсва колоната ITEM (скриптът на моделите, ред %1).")
             .arg(firstLineOf(QStringLiteral("INTO MODELS2TAXES"))),
         "колона MODELS2TAXES.ITEM"},
        {"alter table models drop sadarzanie",
         QStringLiteral("В таблицата MODELS липсва колоната SADARZANIE (скриптът на моделите, ред %1).")
             .arg(firstLineOf(QStringLiteral("INTO MODELS "))),
         "колона MODELS.SADARZANIE"},
        // A table matched on two keys: each value is checked against its own column all the same.
        {"alter table models2taxes drop item; alter table models2taxes add item integer",
         QStringLiteral("Колоната MODELS2TAXES.ITEM е от тип, в който стойността не може да бъде записана "
                        "(скриптът на моделите, ред %1).")
             .arg(firstLineOf(QStringLiteral("INTO MODELS2TAXES"))),
         "колона MODELS2TAXES.ITEM"},
        {"alter table models drop sadarzanie; alter table models add sadarzanie integer",
         QStringLiteral("Колоната MODELS.SADARZANIE е от тип, в който стойността не може да бъде записана "
                        "(съдържанието на моделите)."),
         "колона MODELS.SADARZANIE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Created unconnected, so the schema change is made before the data module connects.
        Office office(true, false);
        office.database.run(QString::fromUtf8(c.change));
        office.dm->IBD.open();
        ModelsImportReport report;
        EXPECT_EQ(utf8(office.importMessage(carriedScript(), carriedContents(), false, &report)),
                  utf8(kFailure + c.message + QStringLiteral("\rНищо не е променено.")));
        EXPECT_EQ(report.failedStage, ModelsImportReport::Stage::Schema);
        EXPECT_EQ(utf8(report.mustFixFirst), utf8(QStringList{QString::fromUtf8(c.mustFixFirst)}));
        EXPECT_TRUE(report.committedTables.isEmpty());
        // The demo data's counts (5 models, 2 of them with names starting "НОТ", and 4 side rows)
        // are unchanged, so the check ran before any write.
        EXPECT_EQ(office.database.scalar(QStringLiteral("select count(*) || ' ' || sum(iif(name starting with 'НОТ', "
                                                        "1, 0)) from models")),
                  QStringLiteral("5 2"));
        EXPECT_EQ(office.database.scalar(QStringLiteral("select count(*) from models2sides")), QStringLiteral("4"));
    }
}
