/*
 * Tests that writeModelsRestoreScript writes a SQL file which, once the carried standard models
 * import has changed the four model tables, returns every row of them exactly as it was. It also
 * checks that the writer refuses an existing file, a missing folder, a column type it cannot write
 * exactly and a missing table, each time before any file appears. rawTables takes a byte-level
 * snapshot that is compared before the copy is written and after the copy is run. awkwardOffice
 * supplies data that is hard to copy, importCarriedSet changes the tables, and writeCopy writes
 * the file. The main test runs the same file twice, once through isql-fb and once through
 * ScriptRunner, with an import before each run.
 */
#include "models/ModelsRestoreScript.h"
#include "data/AppError.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/ModelsImport.h"
#include "models/ModelsImportPreview.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"
#include "update/ScriptRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Every row of the four tables by key, each value as the raw bytes the server returns (blobs and texts) or the
// exact number: what "byte for byte" means for the restore.
using RawTables = QMap<QString, QMap<QString, QByteArray>>;

// Builds each row as "NAME=value|" for every column in select-star order, and stores it under a
// key made from the row's ID. In MODELS the key is "ID/". In the other tables it is "ID/NR", so
// two detail rows that share an ID but differ in NR stay apart in the QMap. Both snapshots use the
// same queries, so their column order matches.
RawTables rawTables(TestDatabase& database)
{
    RawTables tables;
    Connection& connection = database.connection();
    // The snapshot only reads. The commit at the end simply closes the read transaction.
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(connection, transaction);
    for (const char* table : kModelsTables) {
        statement.setSql(QStringLiteral("select * from ") + QString::fromLatin1(table));
        for (statement.execute(); !statement.eof(); statement.next()) {
            QByteArray row;
            for (int i = 0; i < statement.columnCount(); ++i) {
                const Field field = statement.field(i);
                // A NULL column becomes "=NULL" and any other value becomes "=" followed by its
                // raw bytes. Blobs and texts are compared as the server returns them, not after
                // any conversion.
                row += field.name().toLatin1() + (field.isNull() ? QByteArray("=NULL") : "=" + field.asBytes()) + '|';
            }
            const QString key = statement.fieldByName(QStringLiteral("ID")).asString() + QLatin1Char('/')
                                + (QString::fromLatin1(table) == QLatin1String("MODELS")
                                       ? QString()
                                       : statement.fieldByName(QStringLiteral("NR")).asString());
            // QMap::insert replaces an earlier entry with the same key, so the key must be unique
            // within a table for no row to be lost.
            tables[QString::fromLatin1(table)].insert(key, row);
        }
        statement.close();
    }
    transaction.commit();
    return tables;
}

// The demo office with what a copy has to carry exactly: a multi-megabyte blob of every byte value, an empty
// blob, WIN1251 texts with quotes, a plain ASCII text with a quote, negative amounts and the office's own rows.
std::unique_ptr<TestDatabase> awkwardOffice()
{
    auto db = std::make_unique<TestDatabase>();
    db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    // Puts doubled quotes into WIN1251 and ASCII texts, sets an empty (not NULL) SADARZANIE on row
    // 8, and stores a negative PROP_TAX amount. The copy has to write each of these back exactly.
    db->run(q("update models set name = 'О''НИЙЛ – ПЪЛНОМОЩНО №5' where id = 30;"
              "update models set name = 'it''s plain', sadarzanie = '' where id = 8;"
              "update models2taxes set prop_tax = -1.05, item = 'ПРЕПИСИ ''А''' where id = 1 and nr = 1"));
    // Builds a blob of 2 MiB plus 17 bytes whose values cover all 256 bytes. Because 7 is odd, i*7
    // cycles through every value, and i/256 shifts each 256-byte block. For example, i=1 gives 7,
    // and i=256 gives (1792+1)&0xFF = 1.
    QByteArray big;
    for (int i = 0; i < 2 * 1024 * 1024 + 17; ++i)
        big.append(static_cast<char>((i * 7 + i / 256) & 0xFF));
    Connection& connection = db->connection();
    Transaction transaction(connection);
    transaction.start();
    Statement update(connection, transaction);
    // The blob is bound as the parameter C and is never written into the SQL text.
    update.setSql(QStringLiteral("update models set sadarzanie = :c where id = 1"));
    update.prepare();
    update.setParamBlob(QStringLiteral("C"), big);
    update.execute();
    update.close();
    transaction.commit();
    return db;
}

// Opens a data module on the database and queues one "yes" for the import's prompt. It returns
// what importCarriedStandardModels reports.
bool importCarriedSet(TestDatabase& db)
{
    RecordingMainView view;
    TDM dm(view, {db.connectionString()});
    dm.IBD.open();
    ScriptedPrompt prompt;
    prompt.queueAnswer(true);
    return importCarriedStandardModels(dm, prompt);
}

// Uses the data module's IBD and IBT. With replace false, an existing file at path must be
// refused.
RestoreScriptResult writeCopy(TestDatabase& db, const QString& path, bool replace = false)
{
    RecordingMainView view;
    TDM dm(view, {db.connectionString()});
    dm.IBD.open();
    return writeModelsRestoreScript(dm.IBD, dm.IBT, carriedModelsSet(), path, replace);
}

}  // namespace

TEST(ModelsRestoreScript, PutsBackEveryRowByteForByteWithIsqlAndWithTheRunner)
{
    auto db = awkwardOffice();
    const RawTables before = rawTables(*db);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("before-import.sql"));

    // The copy is written before the import, so it holds the office's own rows.
    const RestoreScriptResult copy = writeCopy(*db, path);
    EXPECT_EQ(copy.bytes, QFileInfo(path).size());
    // Row 1 of MODELS2TAXES (ID 1, NR 1) is one of the rows the import changes, so the copy has to
    // put it back.
    EXPECT_EQ(copy.rowsPutBack, 4 + 2 + 1);  // the demo office's rows that the set names
    // With 210 and 7 the copy must delete 203 rows.
    EXPECT_EQ(copy.rowsDeleted, 210 - 7);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray script = file.readAll();
    file.close();
    // Every byte must be a line feed or a printable ASCII character from 0x20 to 0x7E. The
    // Cyrillic texts and the binary blob therefore have to reach the file in some ASCII form.
    for (char byte : script)
        ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "the copy is plain ASCII";
    // The plain ASCII text stays a readable literal, with its quote doubled.
    EXPECT_TRUE(script.contains("'it''s plain'"));

    ASSERT_TRUE(importCarriedSet(*db));
    // The import has to change the tables; otherwise a matching snapshot would prove nothing.
    ASSERT_NE(rawTables(*db), before);

    QProcess isql;
    // -bail makes isql stop at the first failing statement, so a zero exit code means the whole
    // script ran. The wait allows up to 240 seconds for the multi-megabyte blob.
    isql.start(QStringLiteral("isql-fb"),
               {QStringLiteral("-bail"), QStringLiteral("-q"), QStringLiteral("-i"), path, db->connectionString()});
    ASSERT_TRUE(isql.waitForFinished(240000));
    EXPECT_EQ(isql.exitCode(), 0) << isql.readAllStandardError().toStdString();
    EXPECT_TRUE(rawTables(*db) == before) << "isql-fb put the rows back";

    // The tables are changed again so that the second way of running the copy starts from the same
    // state.
    ASSERT_TRUE(importCarriedSet(*db));
    RecordingMainView view;
    TDM dm(view, {db->connectionString()});
    dm.IBD.open();
    dm.IBT.start();
    ScriptRunner runner(dm.IBD, dm.IBT);
    // The file is all ASCII, so reading it as Latin-1 gives the same characters the file holds.
    runner.setScript(QString::fromLatin1(script));
    runner.execute();
    // The module's connection is closed before the snapshot, which reads through a connection of
    // its own.
    dm.IBD.close();
    EXPECT_TRUE(rawTables(*db) == before) << "the script runner put the rows back";
}

// Covers each refusal; every refusal has to leave the files as they were.
TEST(ModelsRestoreScript, RefusesBeforeWritingAndKeepsAnExistingFile)
{
    auto db = std::make_unique<TestDatabase>();
    db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    QTemporaryDir folder;
    const QString existing = folder.filePath(QStringLiteral("kept.sql"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier copy");
    }
    auto contentOf = [](const QString& path) {
        // An unreadable or missing file yields an empty array.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    // Without replace, an existing file is refused and its content stays "earlier copy".
    EXPECT_THROW(writeCopy(*db, existing), AppError);
    EXPECT_EQ(contentOf(existing), QByteArray("earlier copy"));
    // A path under folders that do not exist is refused with an AppError.
    EXPECT_THROW(writeCopy(*db, folder.filePath(QStringLiteral("no/such/folder/kept.sql"))), AppError);

    // A column of the set with a type that the copy cannot write exactly: refused before a file exists.
    db->run(QStringLiteral("alter table models2sides drop side; alter table models2sides add side timestamp;"
                           "update models2sides set side = current_timestamp"));
    // The SIDE column was recreated as a timestamp. The error has to name it as TABLE.COLUMN, and
    // fresh.sql must not exist afterwards.
    const QString fresh = folder.filePath(QStringLiteral("fresh.sql"));
    try {
        writeCopy(*db, fresh);
        ADD_FAILURE() << "a timestamp column was accepted";
    } catch (const AppError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("MODELS2SIDES.SIDE"))) << e.text().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(fresh));

    // --force: the earlier file is replaced whole.
    db->run(QStringLiteral("alter table models2sides drop side; alter table models2sides add side integer"));
    // SIDE is an integer again, so the set can be written. With replace true the existing file is
    // overwritten.
    EXPECT_NO_THROW(writeCopy(*db, existing, true));
    // The new content starts with the script's own header comment, so none of "earlier copy"
    // remains.
    EXPECT_TRUE(contentOf(existing).startsWith("/* Puts back"));
    // The folder holds only kept.sql: fresh.sql was never created and no temporary file stays.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 1) << "no temporary file stays";
}

// Only the rows the import touches are in the copy; the missing-table case fails before any file.
TEST(ModelsRestoreScript, MissingTableFailsClearly)
{
    // Starts from a TestDatabase without the demo data and removes MODELS2DETAIL, one of the set's
    // tables.
    TestDatabase db;
    db.run(QStringLiteral("drop table models2detail"));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("kept.sql"));
    try {
        writeCopy(db, path);
        ADD_FAILURE() << "a missing table was accepted";
    } catch (const AppError& e) {
        // The refusal names the missing table, and no file is left at path.
        EXPECT_TRUE(e.text().contains(QStringLiteral("MODELS2DETAIL"))) << e.text().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}
