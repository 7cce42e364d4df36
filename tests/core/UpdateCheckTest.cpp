/*
 * Tests checkUpdateSections, which reads an update script back against a database and reports for
 * each section whether its work holds. The helpers run a script in a committed transaction and run
 * the check in a transaction that is always rolled back. They also flatten a report into one text
 * line per section, so a whole report compares as a single string.
 */
#include "update/UpdateCheck.h"

#include "data/Transaction.h"
#include "models/EmbeddedForm.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"
#include "update/ScriptRunner.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

QString carriedScript()
{
    // This is the same carried script that the slow-link test runs as the yearly update.
    return EmbeddedForm::holderText(QStringLiteral("aMemo"));
}

void runScript(TestDatabase& db, const QString& script)
{
    Transaction transaction(db.connection());
    ScriptRunner runner(db.connection(), transaction);
    runner.setScript(script);
    runner.execute();
    // The commit happens only when the transaction is still active after the run.
    if (transaction.active())
        transaction.commit();
}

std::vector<SectionCheck> check(TestDatabase& db, const QString& script)
{
    // The check's transaction is rolled back explicitly and set to roll back on end, so checking
    // never changes the database and repeated checks see the same state.
    Transaction transaction(db.connection(), Transaction::EndAction::Rollback);
    std::vector<SectionCheck> sections = checkUpdateSections(db.connection(), transaction, script);
    transaction.rollback();
    return sections;
}

// Each line reads "section first-last holds|differs|unknown", then the differing-row count with
// examples, then any unchecked lines. The example list can be shorter than the count: seven rows
// in section 3 show five IDs.
QString summary(const std::vector<SectionCheck>& sections)
{
    QString text;
    for (const SectionCheck& section : sections) {
        text += QStringLiteral("%1 %2-%3 ").arg(section.section).arg(section.firstLine).arg(section.lastLine);
        // An empty holds reports "unknown", distinct from a known false.
        text += section.holds ? (*section.holds ? QStringLiteral("holds") : QStringLiteral("differs"))
                              : QStringLiteral("unknown");
        if (section.differingRows != 0)
            text += QStringLiteral(" %1 [%2]").arg(section.differingRows).arg(section.examples.join(u';'));
        for (int line : section.unchecked)
            text += QStringLiteral(" unchecked %1").arg(line);
        text += u'\n';
    }
    return text;
}

}  // namespace

// Every statement of the carried script is read back, each section is seen to fail alone when its work is undone,
// and running the update again makes it hold once more.
TEST(UpdateCheck, NamesEachSectionWhoseWorkIsUndone)
{
    const QString script = carriedScript();
    int checked = 0;
    for (const StatementCheck& statement : planUpdateChecks(script)) {
        // Only statements with a positive line are counted, and each of them must carry SQL.
        if (statement.line > 0) {
            EXPECT_FALSE(statement.sql.isEmpty()) << statement.line;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 36);

    TestDatabase db;
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    EXPECT_EQ(summary(check(db, script)), q("1 9-19 differs 2 [ID=LOCALTAXES;ID=COMMREG]\n"
                                            "2 22-25 differs 1 [DB_VERSION=2025.10]\n"
                                            "3 28-35 differs 7 [ID=1;ID=2;ID=3;ID=4;ID=5]\n"
                                            "4 38-39 differs 1 [ID=281]\n"
                                            "5 42-67 differs 25 [ID=2;ID=5;ID=18;ID=30;ID=32]\n"));
    // Running the script once makes all five sections hold.
    runScript(db, script);
    const QString holding = q("1 9-19 holds\n2 22-25 holds\n3 28-35 holds\n4 38-39 holds\n5 42-67 holds\n");
    EXPECT_EQ(summary(check(db, script)), holding);

    const struct
    {
        const char* undo;
        const char* expected;
    } cases[] = {
        {"update webservices set location = 'http://old.example.org' where id = 'COMMREG'",
         "1 9-19 differs 1 [ID=COMMREG]\n"},
        {"update options set db_version = '2025.10'", "2 22-25 differs 1 [DB_VERSION=2025.10]\n"},
        {"update typeclient set idcard_ = 'паспорт' where id = 5", "3 28-35 differs 1 [ID=5]\n"},
        {"insert into municipalities (id, name) values (281, 'СТАРА')", "4 38-39 differs 1 [ID=281]\n"},
        {"update municipalities set name = 'ДОБРИЧ-ГРАД' where id = 77", "5 42-67 differs 1 [ID=77]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.undo);
        db.run(QString::fromUtf8(c.undo));
        const QString expected = QString::fromUtf8(c.expected);
        QString wanted = holding;
        // The first two characters of the expected line, such as "3 ", pick the section line to
        // replace. The wanted report is therefore the all-holding report with only that section
        // changed; this works for single-digit section numbers.
        wanted.replace(QRegularExpression(QStringLiteral("^") + expected.left(2) + QStringLiteral(".*\\n"),
                                          QRegularExpression::MultilineOption),
                       expected);
        EXPECT_EQ(summary(check(db, script)), wanted);
        // Re-running restores all-holding, so each undo starts from the same state.
        runScript(db, script);
        EXPECT_EQ(summary(check(db, script)), holding);
    }
}

// The checks come from the script as written: another year's values are checked as that script writes them, and a
// statement whose shape cannot be read back is named instead of being taken as holding.
TEST(UpdateCheck, ReadsAnyScriptBackAndNamesWhatItCannot)
{
    TestDatabase db;
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    runScript(db, carriedScript());
    const QString nextYear = QStringLiteral(
        "/* next year */\r\n"
        "UPDATE TYPECLIENT SET RESIDENCE_ = 'адрес;нов:' WHERE ID = 1;\r\n"
        "UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION) VALUES ('NEW', 'https://new.example.org') MATCHING (ID);\r\n"
        "COMMIT;\r\n"
        "UPDATE TYPECLIENT SET RESIDENCE_ = RESIDENCE_ WHERE ID = 2;\r\n"
        "DELETE FROM MUNICIPALITIES WHERE ID = 281;\r\n"
        "COMMIT;\r\n");
    // Before the run, ID=1 has a different residence and the NEW row is missing, giving 2
    // differing rows.
    EXPECT_EQ(summary(check(db, nextYear)), q("1 2-4 differs 2 [ID=1;ID=NEW]\n2 5-7 unknown unchecked 5\n"));
    runScript(db, nextYear);
    EXPECT_EQ(summary(check(db, nextYear)), q("1 2-4 holds\n2 5-7 unknown unchecked 5\n"));
}
