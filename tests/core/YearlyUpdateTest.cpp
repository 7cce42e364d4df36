/*
 * Runs runYearlyUpdate against a test database loaded with the demo office data. It drives the run
 * through a TDM module, a ScriptedPrompt that records what is shown, and two temporary template
 * folders. A run applies the embedded script's sections and then writes AZ.fr3 and BNB27.fr3 into
 * REPORTS.DESCR, looking first in the current folder and then beside the program. Tests read back
 * the single shown message, the UpdateOutcome and the table contents, often after closeModule so
 * that whatever IBT still holds is committed first. Failures are forced by triggers, missing,
 * locked or unreadable files, a held row and broken script lines. A last test checks that the
 * Grouped and OneByOne delivery modes end exactly alike.
 */
#include "update/YearlyUpdate.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/EmbeddedForm.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

// The whole message of a successful run; shownMessage() is compared with it exactly.
const QString kSuccess = QStringLiteral("Актуализацията премина УСПЕШНО");
// Prefix of every failure message, ending in a carriage return. The cause follows it, and
// outcome.message holds exactly that remainder.
const QString kFailure = QStringLiteral("НЕУСПЕШНО изпълнение\r");
// REPORTS.DESCR of "AZ" in the demo office before the update.
const QByteArray kOldAz = QByteArrayLiteral("<!-- ALT 2025-->");

// Converts to a UTF-8 std::string so gtest can compare and print the Cyrillic texts.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// On a missing file it records a non-fatal failure and still returns the read, so the calling test
// goes on and fails on its own comparisons.
QByteArray sampleTemplate(const char* name)
{
    QFile file(TestDatabase::sourceDir() + QStringLiteral("/db/templates/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "cannot read the sample template " << name;
    return file.readAll();
}

// An ASSERT inside a void helper only returns from the helper; the calling test continues after a
// failed write.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncate, so that rewriting a template over a longer one leaves no old bytes behind, as when
    // a case replaces AZ.fr3.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << utf8(path);
    // A short write fails here rather than later as a puzzling content mismatch.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The demo office database before the update, the data module on it, and two empty template folders.
class YearlyUpdateTest : public ::testing::Test
{
protected:
    // Each test gets a new database loaded with the demo office; the temporary folders already
    // exist as members when SetUp runs.
    void SetUp() override
    {
        db = std::make_unique<TestDatabase>();
        db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        // A fatal failure in SetUp makes gtest skip the test body.
        ASSERT_TRUE(currentFolder.isValid() && programFolder.isValid());
        // Native separators, because the failure messages name template paths in native form, as
        // the locked and unreadable template tests expect.
        folders = {QDir::toNativeSeparators(currentFolder.path()), QDir::toNativeSeparators(programFolder.path())};
        openModule();
    }

    // Also called after closeModule, so a test can read committed data and then run the update
    // again on a new module.
    void openModule()
    {
        dm = std::make_unique<TDM>(view, QStringList{db->connectionString()});
        dm->IBD.open();
    }

    // The module's end commits whatever IBT still holds; a failed update must have left nothing there.
    void closeModule() { dm.reset(); }

    // The default is the embedded script; a test that needs a broken script passes its own text.
    bool runUpdate(const QString& script = EmbeddedForm::holderText(QStringLiteral("aMemo")))
    {
        // The prompt is reset first, so shownMessage() sees only this run's messages.
        prompt = ScriptedPrompt();
        // The callback sets marked, which the tests expect only after a successful run. outcome is
        // filled through the pointer.
        return runYearlyUpdate(
            *dm, prompt, script, folders, [this] { marked = true; }, &outcome);
    }

    // Copies both sample templates into folder, replacing any files of those names.
    void putBothTemplates(const QTemporaryDir& folder)
    {
        writeFile(folder.filePath(QStringLiteral("AZ.fr3")), sampleTemplate("AZ.fr3"));
        writeFile(folder.filePath(QStringLiteral("BNB27.fr3")), sampleTemplate("BNB27.fr3"));
    }

    // The one message the run showed.
    QString shownMessage() const
    {
        // Exactly one message per run is expected; more or none fails the test here.
        EXPECT_EQ(prompt.shown().size(), 1u);
        // front() is only reached when the list has an entry, even after the non-fatal check above
        // has failed.
        if (prompt.shown().empty())
            return {};
        EXPECT_EQ(prompt.shown().front().kind, QStringLiteral("message"));
        return prompt.shown().front().text;
    }

    // A NULL result becomes the text <null>, so expectations can tell NULL apart from an empty
    // string.
    QString value(const QString& sql) { return db->scalar(sql).value_or(QStringLiteral("<null>")); }
    QByteArray reportBytes(const char* id)
    {
        // Raw DESCR bytes of one report, for exact comparison with the template files.
        return db->blob(QStringLiteral("select descr from reports where id = '%1'").arg(QLatin1String(id)));
    }

    // Every row of the tables the update touches, as text, read through an attachment of the test's own.
    QString touchedContent() { return touchedContent(*db); }
    // One line per row, the table name first and each field after a '|', rows ordered by their
    // first column. Two runs can then be compared as plain text.
    static QString touchedContent(TestDatabase& database)
    {
        QString content;
        // A transaction of its own on the test's connection, apart from the module's IBT.
        Transaction transaction(database.connection(), Transaction::EndAction::Rollback);
        transaction.start();
        for (const char* table : {"WEBSERVICES", "OPTIONS", "TYPECLIENT", "MUNICIPALITIES", "REPORTS"}) {
            Statement select(database.connection(), transaction);
            select.setSql(QStringLiteral("select * from %1 order by 1").arg(QLatin1String(table)));
            select.execute();
            for (; !select.eof(); select.next()) {
                content += QLatin1String(table);
                for (int i = 0; i < select.columnCount(); ++i) {
                    const Field field = select.field(i);
                    // Fields of type 520 are written as hex of their bytes, NULL as <null>,
                    // everything else as its string form.
                    content += QLatin1Char('|')
                               + (field.isNull()        ? QStringLiteral("<null>")
                                  : field.type() == 520 ? QString::fromLatin1(field.asBytes().toHex())
                                                        : field.asString());
                }
                content += QLatin1Char('\n');
            }
        }
        transaction.commit();
        return content;
    }

    // Definitions with statement bodies, which the fixture splitter cannot carry.
    void define(const QString& sql) { define(*db, sql); }
    // Runs one definition in its own transaction and commits it. Parameter checking is off so the
    // statement body is not searched for parameter markers.
    static void define(TestDatabase& database, const QString& sql)
    {
        Transaction transaction(database.connection(), Transaction::EndAction::Rollback);
        transaction.start();
        Statement statement(database.connection(), transaction);
        statement.setParamCheck(false);
        statement.setSql(sql);
        statement.execute();
        statement.close();
        transaction.commit();
    }

    // Sections 1 to 3 committed; nothing of sections 4 to 6 and of the templates.
    void expectOnlyTheFirstThreeSections()
    {
        EXPECT_EQ(value(QStringLiteral("select location from webservices where id = 'COMMREG'")).left(8), "https://");
        EXPECT_EQ(value(QStringLiteral("select db_version from options")), "2026.10");
        // Section 4 not applied: every label still has the demo's older form, without the colons
        // the script writes.
        EXPECT_EQ(utf8(value(QStringLiteral("select list(residence_ || '/' || idcard_, ',') from "
                                            "(select residence_, idcard_ from typeclient order by id)"))),
                  "адрес/л.к.,седалище/ф.д.,седалище/ф.д.,от/паспорт,от/паспорт,седалище/рег.,адрес/л.к.");
        // Section 5 not applied: municipality 281 still exists.
        EXPECT_EQ(value(QStringLiteral("select count(*) from municipalities where id = 281")), "1");
        // No template written: AZ keeps its old bytes and BNB27 was never inserted, so there is
        // still one report.
        EXPECT_EQ(reportBytes("AZ"), kOldAz);
        EXPECT_EQ(value(QStringLiteral("select count(*) from reports")), "1");
    }

    // Rebuilt in SetUp, so no test sees another's changes.
    std::unique_ptr<TestDatabase> db;
    // Passed to every TDM the fixture opens.
    RecordingMainView view;
    std::unique_ptr<TDM> dm;
    QTemporaryDir currentFolder;
    QTemporaryDir programFolder;
    // Paths of both temporary folders in native form, handed to every run.
    TemplateFolders folders;
    ScriptedPrompt prompt;
    // Set only by the callback; tests reset it before running again.
    bool marked = false;
    // Rewritten by each runUpdate, so it always holds the last run's result.
    UpdateOutcome outcome;
};

// The address the built-in script gives a service.
QString scriptLocation(const char* id)
{
    // Returns the quoted address from the script's VALUES line for id, or empty text if no line
    // matches.
    const QRegularExpression line(QStringLiteral("VALUES \\('%1', '([^']*)'\\)").arg(QLatin1String(id)));
    return line.match(EmbeddedForm::holderText(QStringLiteral("aMemo"))).captured(1);
}

}  // namespace

// Both templates lie only beside the program, so the lookup must fall back from the current
// folder. A second run must then leave the dump of the touched tables unchanged.
TEST_F(YearlyUpdateTest, FirstRunAppliesEverythingAndASecondRunLeavesTheSameContent)
{
    // Started from another folder: both templates lie only beside the program.
    putBothTemplates(programFolder);
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(shownMessage(), kSuccess);
    EXPECT_TRUE(marked);
    EXPECT_TRUE(outcome.succeeded);
    // Counts the script's five COMMIT statements.
    EXPECT_EQ(outcome.committedSections, 5);
    // Step 6 commits retaining: the transaction stays open for the rest of the run.
    EXPECT_TRUE(dm->IBT.active());

    // LOCALTAXES existed before: only LOCATION changed, and SERVICE, PORT and GUID keep their demo
    // values.
    EXPECT_EQ(utf8(value(QStringLiteral("select service || '|' || port || '|' || guid || '|' || location "
                                        "from webservices where id = 'LOCALTAXES'"))),
              "LocalTaxesService|LocalTaxesPort|{6A1C2F0E-3B5D-4C7A-9E21-0D4B8F6A2C13}|"
                  + utf8(scriptLocation("LOCALTAXES")));
    // coalesce of three NULLs gives the marker text, which shows COMMREG was inserted with only ID
    // and LOCATION.
    EXPECT_EQ(
        utf8(value(QStringLiteral("select coalesce(service, port, guid, 'only id and location') || '|' || location "
                                  "from webservices where id = 'COMMREG'"))),
        "only id and location|" + utf8(scriptLocation("COMMREG")));
    // A service the script does not name keeps its address.
    EXPECT_EQ(value(QStringLiteral("select location from webservices where id = 'BULSTAT'")),
              "https://bulstat.example.org/api");
    EXPECT_EQ(value(QStringLiteral("select db_version from options")), "2026.10");
    // Every label now ends in ':', as section 4 writes it.
    EXPECT_EQ(utf8(value(QStringLiteral("select list(residence_ || '/' || idcard_, ',') from "
                                        "(select residence_, idcard_ from typeclient order by id)"))),
              "адрес:/л.к.:,седалище:/ф.д.:,седалище:/ф.д.:,от:/л.п.:,от:/л.п.:,седалище:/ф.д.:,адрес:/л.к.:");
    EXPECT_EQ(value(QStringLiteral("select count(*) from municipalities where id = 281")), "0");
    // Municipality 5 has two addresses, so one ';' separates them.
    EXPECT_EQ(value(QStringLiteral("select email from municipalities where id = 5")).count(u';'), 1);
    // Id 3 is not among the e-mail lines and keeps its NULL.
    EXPECT_EQ(value(QStringLiteral("select email from municipalities where id = 3")), "<null>");
    EXPECT_EQ(utf8(value(QStringLiteral("select name from municipalities where id = 77"))), "ДОБРИЧ");
    EXPECT_EQ(utf8(value(QStringLiteral("select name from municipalities where id = 280"))),
              "СТОЛИЧНА ОБЩИНА, ВИТОША И ОВЧА КУПЕЛ");
    EXPECT_EQ(reportBytes("AZ"), sampleTemplate("AZ.fr3"));
    EXPECT_EQ(reportBytes("BNB27"), sampleTemplate("BNB27.fr3"));
    // Only DESCR is written: the existing row keeps its name, the new one takes the defaults.
    EXPECT_EQ(utf8(value(QStringLiteral("select name from reports where id = 'AZ'"))), "Азбучен указател");
    // BNB27 was inserted with DESCR only, so NAME stays NULL.
    EXPECT_EQ(value(QStringLiteral("select name from reports where id = 'BNB27'")), "<null>");

    // Snapshot after the first run; the second must reproduce it exactly.
    const QString afterFirst = touchedContent();
    marked = false;
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(shownMessage(), kSuccess);
    EXPECT_TRUE(marked);
    EXPECT_EQ(utf8(touchedContent()), utf8(afterFirst));
}

// The four option rows hold NULL, an older, an equal and a newer version. The WHERE matches only
// NULL or lower values, so the first two become 2026.10 and 2027.01 is kept.
TEST_F(YearlyUpdateTest, VersionStampIsRaisedButNeverLowered)
{
    db->run(QStringLiteral("delete from options; insert into options values (1, null); "
                           "insert into options values (2, '2025.10'); insert into options values (3, '2026.10'); "
                           "insert into options values (4, '2027.01')"));
    putBothTemplates(currentFolder);
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(value(QStringLiteral("select list(db_version, ',') from (select db_version from options order by id)")),
              "2026.10,2026.10,2026.10,2027.01");
}

// With all five tables emptied, the UPDATE and DELETE statements find no rows, while the two
// UPDATE OR INSERT statements add the service rows. The template step inserts both reports.
TEST_F(YearlyUpdateTest, DatabaseWithoutTheKeyedRowsGainsOnlyTheServiceRows)
{
    db->run(QStringLiteral("delete from webservices; delete from options; delete from typeclient; "
                           "delete from municipalities; delete from reports"));
    putBothTemplates(currentFolder);
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(shownMessage(), kSuccess);
    // Only the two ids the script names, listed in sorted order.
    EXPECT_EQ(value(QStringLiteral("select list(id, ',') from (select id from webservices order by id)")),
              "COMMREG,LOCALTAXES");
    EXPECT_EQ(value(QStringLiteral("select (select count(*) from options) + (select count(*) from typeclient) + "
                                   "(select count(*) from municipalities) from rdb$database")),
              "0");
    EXPECT_EQ(value(QStringLiteral("select count(*) from reports")), "2");
}

// A trigger raises an exception when TYPECLIENT row 4 is updated, failing section 4 at its fourth
// statement. Sections 1 to 3 were committed before it and must stay.
TEST_F(YearlyUpdateTest, RejectionInTheFourthSectionKeepsTheFirstThree)
{
    define(QStringLiteral("create exception e_refused 'refused by the office'"));
    define(QStringLiteral("create trigger typeclient_refuse for typeclient before update as "
                          "begin if (new.id = 4) then exception e_refused; end"));
    putBothTemplates(currentFolder);

    EXPECT_FALSE(runUpdate());
    const QString message = shownMessage();
    EXPECT_TRUE(message.startsWith(kFailure)) << utf8(message);
    EXPECT_NE(message.indexOf(QLatin1String("refused by the office")), -1) << utf8(message);
    EXPECT_FALSE(marked);
    // outcome.message is the shown text with the failure prefix cut off.
    EXPECT_EQ(outcome.message, message.mid(kFailure.size()));
    EXPECT_EQ(outcome.failedLine, 31);
    EXPECT_TRUE(outcome.failedStatement.endsWith(QLatin1String("WHERE ID = 4")));
    // Two COMMITs were reached: the first closes sections 1 and 2 together, the second closes
    // section 3.
    EXPECT_EQ(outcome.committedSections, 2);
    // IBT is still open; closeModule below commits whatever it holds, so the checks after it show
    // that section 4 was undone.
    EXPECT_TRUE(dm->IBT.active());

    closeModule();
    expectOnlyTheFirstThreeSections();
}

// Each case replaces one script line and expects a failure that names it. The run must not end
// quietly at the bad line as if the script were over.
TEST_F(YearlyUpdateTest, UnknownStatementOrUnclosedCommentFailsInsteadOfEndingTheScriptQuietly)
{
    const struct
    {
        const char* name;
        int line;
        const char* replacement;
        const char* messageStart;
        int committedSections;
        const char* firstLabel;  // TYPECLIENT 1 after the run: section 4 undone or committed
    } cases[] = {
        {"tab after the first word", 31, "UPDATE\tTYPECLIENT SET RESIDENCE_ = 'от:', IDCARD_ = 'л.п.:' WHERE ID = 4;",
         "Непознат оператор на ред 31: UPDATE\tTYPECLIENT SET", 2, "адрес"},
        // Only a comment after the last statement stays unclosed; an earlier one would end at the next "*/".
        {"leading comment never closed", 71, "/*       Standard models of the update module; never closed",
         "Незатворен коментар на ред 71: /*       Standard models of the update module; never closed", 5, "адрес:"},
    };
    putBothTemplates(currentFolder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList lines = EmbeddedForm::holderLines(QStringLiteral("aMemo"));
        // c.line is 1-based, hence the - 1.
        lines[c.line - 1] = QString::fromUtf8(c.replacement);
        marked = false;
        // The lines are joined again with CR LF line ends.
        EXPECT_FALSE(runUpdate(lines.join(QStringLiteral("\r\n"))));
        const QString message = shownMessage();
        EXPECT_TRUE(message.startsWith(kFailure + QString::fromUtf8(c.messageStart))) << utf8(message);
        EXPECT_FALSE(marked);
        EXPECT_EQ(outcome.failedLine, c.line);
        EXPECT_EQ(outcome.committedSections, c.committedSections);
        // Closing the module commits whatever IBT holds before the checks; it is reopened for the
        // next case.
        closeModule();
        EXPECT_EQ(utf8(value(QStringLiteral("select residence_ from typeclient where id = 1"))), c.firstLabel);
        // In both cases neither template was written.
        EXPECT_EQ(reportBytes("AZ"), kOldAz);
        EXPECT_EQ(value(QStringLiteral("select count(*) from reports")), "1");
        openModule();
    }
}

// Only AZ.fr3 exists, so AZ is written and then the BNB27 lookup fails. The AZ write must be
// undone, while the five committed sections stay.
TEST_F(YearlyUpdateTest, MissingSecondTemplateUndoesTheFirstOfThisRun)
{
    writeFile(currentFolder.filePath(QStringLiteral("AZ.fr3")), sampleTemplate("AZ.fr3"));
    EXPECT_FALSE(runUpdate());
    EXPECT_EQ(utf8(shownMessage()), utf8(kFailure + QStringLiteral("липсва файлът BNB27.fr3")));
    EXPECT_FALSE(marked);
    // 0 because the failure is in no script line.
    EXPECT_EQ(outcome.failedLine, 0);
    EXPECT_EQ(outcome.committedSections, 5);
    // IBT is active again after the script's last COMMIT, because the AZ write ran in it.
    EXPECT_TRUE(dm->IBT.active());
    closeModule();
    EXPECT_EQ(reportBytes("AZ"), kOldAz);
    EXPECT_EQ(value(QStringLiteral("select count(*) from reports")), "1");
    EXPECT_EQ(value(QStringLiteral("select db_version from options")), "2026.10");

    // Once the file is supplied, the next run succeeds.
    writeFile(programFolder.filePath(QStringLiteral("BNB27.fr3")), sampleTemplate("BNB27.fr3"));
    // A new module and a second run, now finding BNB27.fr3 beside the program.
    openModule();
    EXPECT_TRUE(runUpdate());
    EXPECT_EQ(shownMessage(), kSuccess);
    EXPECT_TRUE(marked);
    EXPECT_EQ(reportBytes("AZ"), sampleTemplate("AZ.fr3"));
}

// With AZ.fr3 missing, the template step fails before writing anything.
TEST_F(YearlyUpdateTest, MissingFirstTemplateLeavesTheTransactionEndedByTheScript)
{
    writeFile(programFolder.filePath(QStringLiteral("BNB27.fr3")), sampleTemplate("BNB27.fr3"));
    EXPECT_FALSE(runUpdate());
    EXPECT_EQ(utf8(shownMessage()), utf8(kFailure + QStringLiteral("липсва файлът AZ.fr3")));
    // The script's last COMMIT ended IBT and nothing started it again: there was nothing to roll back.
    EXPECT_FALSE(dm->IBT.active());
    EXPECT_EQ(value(QStringLiteral("select db_version from options")), "2026.10");
    EXPECT_EQ(reportBytes("AZ"), kOldAz);
    EXPECT_EQ(value(QStringLiteral("select count(*) from reports")), "1");
}

TEST_F(YearlyUpdateTest, TemplatesAreTakenFromTheCurrentFolderFirst)
{
    putBothTemplates(programFolder);
    writeFile(currentFolder.filePath(QStringLiteral("AZ.fr3")), QByteArrayLiteral("<current folder's AZ/>\r\n"));
    // A zero-length file is still a file, taken as it is.
    writeFile(currentFolder.filePath(QStringLiteral("BNB27.fr3")), QByteArray());
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(reportBytes("AZ"), QByteArrayLiteral("<current folder's AZ/>\r\n"));
    // The empty file is stored as an empty blob: length 0, not NULL and not skipped.
    EXPECT_EQ(value(QStringLiteral("select octet_length(descr) from reports where id = 'BNB27'")), "0");

    // Links are followed: a dangling one is no file, one to a file is that file.
    QFile::remove(currentFolder.filePath(QStringLiteral("AZ.fr3")));
    // AZ.fr3 becomes a link to gone.fr3, which does not exist, so the program folder's AZ is used.
    // BNB27.fr3 links to elsewhere.fr3, whose bytes are stored.
    QFile::remove(currentFolder.filePath(QStringLiteral("BNB27.fr3")));
    ASSERT_TRUE(QFile::link(currentFolder.filePath(QStringLiteral("gone.fr3")),
                            currentFolder.filePath(QStringLiteral("AZ.fr3"))));
    writeFile(currentFolder.filePath(QStringLiteral("elsewhere.fr3")), QByteArrayLiteral("linked"));
    ASSERT_TRUE(QFile::link(currentFolder.filePath(QStringLiteral("elsewhere.fr3")),
                            currentFolder.filePath(QStringLiteral("BNB27.fr3"))));
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(reportBytes("AZ"), sampleTemplate("AZ.fr3"));
    EXPECT_EQ(reportBytes("BNB27"), QByteArrayLiteral("linked"));
}

// The root separator alone must give one separator before AZ.fr3, not two, and a trailing
// separator on /office must not be doubled.
TEST(YearlyUpdateTemplates, CandidateAppendsTheSeparatorUnlessTheFolderEndsWithOne)
{
    const QString sep = QDir::separator();
    const struct
    {
        QString folder;
        QString expected;
    } cases[] = {
        {sep, sep + QStringLiteral("AZ.fr3")},
        {sep + QStringLiteral("office"), sep + QStringLiteral("office") + sep + QStringLiteral("AZ.fr3")},
        {sep + QStringLiteral("office") + sep, sep + QStringLiteral("office") + sep + QStringLiteral("AZ.fr3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.folder));
        EXPECT_EQ(templateCandidate(c.folder, QStringLiteral("AZ.fr3")), c.expected);
    }
}

// Only a regular file, or a link to one, counts as found: anything else of that name is passed over for the folder
// beside the program, and when that has none either, the template is missing.
TEST_F(YearlyUpdateTest, SomethingElseOfATemplatesNameIsPassedOver)
{
    // Each case puts something that is not a regular file at the current folder's AZ.fr3, and a
    // folder of that name beside the program, so AZ must be reported missing. With real templates
    // beside the program, the next run must take those.
    const QString azPath = currentFolder.filePath(QStringLiteral("AZ.fr3"));
    enum Obstacle
    {
        Folder,
        LinkToFolder,
        // Opening a FIFO for reading blocks until a writer appears, so the lookup has to pass it
        // over without reading it.
        Pipe
    };
    const struct
    {
        const char* name;
        Obstacle kind;
    } cases[] = {
        {"a folder", Folder},
        {"a link to a folder", LinkToFolder},
        {"a named pipe, which would never end", Pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Folder)
            ASSERT_TRUE(QDir().mkdir(azPath));
        else if (c.kind == LinkToFolder)
            ASSERT_TRUE(QFile::link(currentFolder.path(), azPath));
        else
            ASSERT_EQ(::mkfifo(QFile::encodeName(azPath).constData(), 0644), 0);

        // Beside the program only a folder of that name: no template at all.
        ASSERT_TRUE(QDir().mkdir(programFolder.filePath(QStringLiteral("AZ.fr3"))));
        EXPECT_FALSE(runUpdate());
        EXPECT_EQ(utf8(shownMessage()), utf8(kFailure + QStringLiteral("липсва файлът AZ.fr3")));
        EXPECT_EQ(reportBytes("AZ"), kOldAz);

        ASSERT_TRUE(QDir().rmdir(programFolder.filePath(QStringLiteral("AZ.fr3"))));
        putBothTemplates(programFolder);
        EXPECT_TRUE(runUpdate()) << utf8(shownMessage());
        EXPECT_EQ(reportBytes("AZ"), sampleTemplate("AZ.fr3"));

        // A folder goes with rmdir, a link or pipe with QFile::remove. The program folder's AZ.fr3
        // is removed too, and the demo AZ bytes are restored for the next case.
        c.kind == Folder ? QDir().rmdir(azPath) : QFile::remove(azPath);
        QFile::remove(programFolder.filePath(QStringLiteral("AZ.fr3")));
        // kOldAz holds no single quote, so it fits between the quotes of the SQL literal.
        db->run(QStringLiteral("update reports set descr = '%1' where id = 'AZ'").arg(QString::fromLatin1(kOldAz)));
    }
}

// An exclusive flock on BNB27.fr3 is held through the run. The update must report that file as
// locked, undo AZ and release AZ.fr3.
TEST_F(YearlyUpdateTest, TemplateLockedByAnotherProgramFailsNamingItAndUndoesThisRunsTemplates)
{
    writeFile(currentFolder.filePath(QStringLiteral("AZ.fr3")), sampleTemplate("AZ.fr3"));
    const QString bnbPath = currentFolder.filePath(QStringLiteral("BNB27.fr3"));
    writeFile(bnbPath, sampleTemplate("BNB27.fr3"));
    QFile locked(bnbPath);
    ASSERT_TRUE(locked.open(QIODevice::ReadWrite));
    // LOCK_NB makes this return at once with an error rather than wait, should something already
    // hold the file.
    ASSERT_EQ(::flock(locked.handle(), LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(runUpdate());
    EXPECT_EQ(utf8(shownMessage()),
              utf8(kFailure
                   + QStringLiteral("Файлът %1 е заключен от друга програма").arg(QDir::toNativeSeparators(bnbPath))));
    EXPECT_FALSE(marked);
    EXPECT_TRUE(dm->IBT.active());
    EXPECT_EQ(reportBytes("AZ"), kOldAz);
    // AZ.fr3 was closed again: nothing holds its lock.
    QFile az(currentFolder.filePath(QStringLiteral("AZ.fr3")));
    ASSERT_TRUE(az.open(QIODevice::ReadOnly));
    // A non-blocking exclusive lock succeeds only if no other open descriptor still holds a flock
    // on AZ.fr3.
    EXPECT_EQ(::flock(az.handle(), LOCK_EX | LOCK_NB), 0);
}

// With every permission removed, BNB27.fr3 cannot be opened, and the message must carry the
// system's error text after the path.
TEST_F(YearlyUpdateTest, UnreadableTemplateFailsWithTheSystemsText)
{
    // root is not bound by permission bits, so the open would succeed and the expected failure
    // could not occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permissions";
    putBothTemplates(currentFolder);
    const QString bnbPath = currentFolder.filePath(QStringLiteral("BNB27.fr3"));
    ASSERT_TRUE(QFile::setPermissions(bnbPath, QFileDevice::Permissions()));
    EXPECT_FALSE(runUpdate());
    EXPECT_EQ(utf8(shownMessage()), utf8(kFailure
                                         + QStringLiteral("Файлът %1 не може да се отвори: Permission denied")
                                               .arg(QDir::toNativeSeparators(bnbPath))));
    EXPECT_EQ(reportBytes("AZ"), kOldAz);
}

// A trigger refuses writing BNB27 to REPORTS. AZ was written before it and must be undone, while
// the five committed sections stay.
TEST_F(YearlyUpdateTest, RefusedTemplateWriteUndoesThisRunsTemplates)
{
    define(QStringLiteral("create exception e_no_report 'no such report here'"));
    define(QStringLiteral("create trigger reports_refuse for reports before insert or update as "
                          "begin if (new.id = 'BNB27') then exception e_no_report; end"));
    putBothTemplates(currentFolder);
    EXPECT_FALSE(runUpdate());
    const QString message = shownMessage();
    EXPECT_TRUE(message.startsWith(kFailure)) << utf8(message);
    EXPECT_NE(message.indexOf(QLatin1String("no such report here")), -1) << utf8(message);
    EXPECT_EQ(outcome.committedSections, 5);
    closeModule();
    EXPECT_EQ(reportBytes("AZ"), kOldAz);
    EXPECT_EQ(value(QStringLiteral("select db_version from options")), "2026.10");
}

// A second transaction updates TYPECLIENT row 4 and holds it open. The update reaching that row
// must fail with an update conflict at once, not wait.
TEST_F(YearlyUpdateTest, RowHeldByAnotherProgramFailsAtOnceInsteadOfWaiting)
{
    putBothTemplates(currentFolder);
    Transaction other(db->connection(), Transaction::EndAction::Rollback);
    other.start();
    Statement hold(db->connection(), other);
    hold.setSql(QStringLiteral("update typeclient set name = name where id = 4"));
    // name = name changes no value but still makes the row updated by the other, still open
    // transaction.
    hold.execute();

    // Should the update wait for the other program, this lets go of the row after a while, so that the test ends
    // and tells; the update must fail while the other transaction is still open.
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    bool letGo = false;
    // Watchdog: it waits up to 20 seconds for the run to finish. On timeout it sets letGo and
    // rolls back the other transaction, which frees a waiting update so the test ends and reports.
    std::thread otherProgram([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for with a predicate returns false only when the 20 seconds pass with finished
        // still false.
        if (!finishedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) {
            letGo = true;
            other.rollback();
        }
    });
    const bool succeeded = runUpdate();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // finished is set under the mutex, so the watchdog's predicate cannot miss it.
        finished = true;
    }
    finishedChanged.notify_all();
    otherProgram.join();

    EXPECT_FALSE(succeeded);
    // letGo true means the run only ended because the watchdog released the row.
    EXPECT_FALSE(letGo) << "the update waited for the other transaction";
    const QString message = shownMessage();
    EXPECT_TRUE(message.startsWith(kFailure + QStringLiteral("deadlock\r\nupdate conflicts with concurrent update")))
        << utf8(message);
    EXPECT_EQ(outcome.failedLine, 31);
    // Rolled back here unless the watchdog already did it.
    if (other.active())
        other.rollback();
    closeModule();
    expectOnlyTheFirstThreeSections();
}

// A module whose connection string points where no database file exists. The run must show exactly
// one failure message and never call the callback.
TEST(YearlyUpdateWithoutDatabase, FailsWithOneMessage)
{
    RecordingMainView view;
    TDM dm(view, {QStringLiteral("127.0.0.1:/nowhere/SELVARA.FDB")});
    ScriptedPrompt prompt;
    bool marked = false;
    // No outcome pointer is passed, and no template folders are given.
    EXPECT_FALSE(runYearlyUpdate(dm, prompt, QStringLiteral("COMMIT;"), TemplateFolders{}, [&] { marked = true; }));
    ASSERT_EQ(prompt.shown().size(), 1u);
    EXPECT_EQ(utf8(prompt.shown().front().text),
              utf8(kFailure + QStringLiteral("Cannot perform operation -- DB is not open")));
    EXPECT_FALSE(marked);
}

// Everything a run of the update shows and leaves, for comparing the grouped run with the run one by one.
struct UpdateTrace
{
    bool succeeded = false;
    // Texts of all messages the prompt showed, in order.
    QStringList shown;
    int failedLine = 0;
    QString failedStatement;
    int committedSections = 0;
    bool marked = false;
    // Dump of the touched tables, read after the module is destroyed.
    QString content;

    // Defaulted comparison over all seven members, so any difference between the two runs fails.
    bool operator==(const UpdateTrace&) const = default;
};

// Prints a trace in failure messages; the content comes last since it spans many lines.
std::ostream& operator<<(std::ostream& out, const UpdateTrace& trace)
{
    return out << (trace.succeeded ? "succeeded" : "failed") << ", shown: " << utf8(trace.shown.join(" | "))
               << ", line " << trace.failedLine << ": " << utf8(trace.failedStatement) << ", sections "
               << trace.committedSections << ", marked " << trace.marked << "\n"
               << utf8(trace.content);
}

// Runs the embedded script on two copies of the demo database, OneByOne on db and Grouped on
// grouped. Each case makes at most one statement or template write fail, and the grouped trace
// must equal the one-by-one trace in every member.
TEST_F(YearlyUpdateTest, GroupedRunShowsAndLeavesExactlyWhatTheRunOneByOneDoes)
{
    // Two copies of the demo office; triggers refuse the one change that FAIL_AT names.
    TestDatabase grouped;
    grouped.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    const struct
    {
        const char* table;
        const char* events;
        const char* key;
    } injections[] = {
        {"WEBSERVICES", "INSERT OR UPDATE", "NEW.ID"},
        {"OPTIONS", "UPDATE", "NEW.ID"},
        {"TYPECLIENT", "UPDATE", "NEW.ID"},
        {"MUNICIPALITIES", "UPDATE OR DELETE", "OLD.ID"},
        {"REPORTS", "INSERT OR UPDATE", "NEW.ID"},
    };
    // Both databases get the FAIL_AT table and one trigger per touched table, raising E_INJECTED
    // when FAIL_AT holds the table name, a space and the row key.
    for (TestDatabase* database : {db.get(), &grouped}) {
        database->run(QStringLiteral("CREATE TABLE FAIL_AT (K VARCHAR(60)); "
                                     "CREATE EXCEPTION E_INJECTED 'injected failure'"));
        // For TYPECLIENT the trigger compares 'TYPECLIENT ' || NEW.ID, so a FAIL_AT row
        // 'TYPECLIENT 4' refuses only the update of row 4. MUNICIPALITIES uses OLD.ID, which a
        // DELETE such as that of 281 also has.
        for (const auto& injection : injections)
            define(*database, QStringLiteral("CREATE TRIGGER %1_INJECT FOR %1 BEFORE %2 AS BEGIN "
                                             "IF (EXISTS(SELECT 1 FROM FAIL_AT WHERE K = '%1 ' || %3)) "
                                             "THEN EXCEPTION E_INJECTED; END")
                                  .arg(QLatin1String(injection.table), QLatin1String(injection.events),
                                       QLatin1String(injection.key)));
    }
    // Tables that restoreDemoRows resets to their demo rows before each run.
    const QStringList touchedTables = {QStringLiteral("WEBSERVICES"), QStringLiteral("OPTIONS"),
                                       QStringLiteral("TYPECLIENT"), QStringLiteral("MUNICIPALITIES"),
                                       QStringLiteral("REPORTS")};
    enum class Az
    {
        Sample,
        Empty,
        Large
    };
    // failAt names the one row change to refuse. bnbMissing removes BNB27.fr3 instead, and
    // succeeds is the result both runs must give.
    const struct
    {
        const char* name;
        const char* failAt;
        Az az;
        bool bnbMissing;
        bool succeeds;
    } cases[] = {
        {"no failure", "", Az::Sample, false, true},
        {"section 1", "WEBSERVICES LOCALTAXES", Az::Sample, false, false},
        {"section 2, committed with section 1", "WEBSERVICES COMMREG", Az::Sample, false, false},
        {"section 3", "OPTIONS 1", Az::Sample, false, false},
        {"section 4, statement 1", "TYPECLIENT 1", Az::Sample, false, false},
        {"section 4, statement 2", "TYPECLIENT 2", Az::Sample, false, false},
        {"section 4, statement 3", "TYPECLIENT 3", Az::Sample, false, false},
        {"section 4, statement 4", "TYPECLIENT 4", Az::Sample, false, false},
        {"section 4, statement 5", "TYPECLIENT 5", Az::Sample, false, false},
        {"section 4, statement 6", "TYPECLIENT 6", Az::Sample, false, false},
        {"section 4, statement 7", "TYPECLIENT 7", Az::Sample, false, false},
        {"section 5", "MUNICIPALITIES 281", Az::Sample, false, false},
        {"section 6, first statement", "MUNICIPALITIES 2", Az::Sample, false, false},
        {"section 6, a middle statement", "MUNICIPALITIES 138", Az::Sample, false, false},
        {"section 6, last statement", "MUNICIPALITIES 280", Az::Sample, false, false},
        {"the first template refused", "REPORTS AZ", Az::Sample, false, false},
        {"the second template refused", "REPORTS BNB27", Az::Sample, false, false},
        {"the second template missing", "", Az::Sample, true, false},
        {"an empty template", "", Az::Empty, false, true},
        {"a template larger than a parameter", "", Az::Large, false, true},
        {"a large template and the next one refused", "REPORTS BNB27", Az::Large, false, false},
    };
    // Built to just over 40000 bytes from decimal numbers and bytes cycling through all 256
    // values, zero included. It serves for the template larger than a parameter, in both modes.
    QByteArray large;
    for (int i = 0; large.size() <= 40000; ++i)
        large += QByteArray::number(i) + char(i % 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for every case, since earlier cases replace AZ.fr3 or remove BNB27.fr3.
        putBothTemplates(currentFolder);
        writeFile(currentFolder.filePath(QStringLiteral("AZ.fr3")), c.az == Az::Empty   ? QByteArray()
                                                                    : c.az == Az::Large ? large
                                                                                        : sampleTemplate("AZ.fr3"));
        if (c.bnbMissing)
            QFile::remove(currentFolder.filePath(QStringLiteral("BNB27.fr3")));
        // Holds the first pass's trace; db comes first in the list, so that is the one-by-one run.
        std::optional<UpdateTrace> oneByOne;
        for (TestDatabase* database : {db.get(), &grouped}) {
            const Delivery delivery = database == db.get() ? Delivery::OneByOne : Delivery::Grouped;
            SCOPED_TRACE(delivery == Delivery::Grouped ? "grouped" : "one by one");
            // Each run starts from the demo rows, with only this case's key in FAIL_AT.
            database->run(QStringLiteral("DELETE FROM FAIL_AT"));
            database->restoreDemoRows(touchedTables);
            database->run(QStringLiteral("INSERT INTO FAIL_AT (K) VALUES ('%1')").arg(QLatin1String(c.failAt)));

            UpdateTrace trace;
            {
                // The module's end commits whatever IBT still holds, as the program's end does.
                RecordingMainView moduleView;
                // Destroyed at the closing brace below, before the dump is read.
                TDM module(moduleView, {database->connectionString()});
                module.IBD.open();
                ScriptedPrompt shown;
                UpdateOutcome result;
                trace.succeeded = runYearlyUpdate(
                    module, shown, EmbeddedForm::holderText(QStringLiteral("aMemo")), folders,
                    [&trace] { trace.marked = true; }, &result, delivery);
                trace.shown = shown.texts();
                trace.failedLine = result.failedLine;
                trace.failedStatement = result.failedStatement;
                trace.committedSections = result.committedSections;
            }
            // Read through the test's own connection once the module is gone.
            trace.content = touchedContent(*database);
            // Checked for each mode on its own as well, so a case where both modes go wrong alike
            // still fails.
            EXPECT_EQ(trace.succeeded, c.succeeds) << trace;
            // The first pass stores its trace, and the grouped pass must equal it.
            if (!oneByOne)
                oneByOne = trace;
            else
                EXPECT_EQ(trace, *oneByOne);
        }
    }
}
