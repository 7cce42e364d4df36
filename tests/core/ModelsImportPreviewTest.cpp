#include "models/ModelsImportPreview.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

std::vector<StoredTable> storedTables(TestDatabase& db)
{
    Connection& connection = db.connection();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    std::vector<StoredTable> tables = readModelsTables(connection, transaction, carriedModelsSet());
    transaction.rollback();
    return tables;
}

QString asText(const ModelsImportPreview& preview)
{
    QString text;
    for (const TablePreview& table : preview.tables)
        text += QStringLiteral("%1 +%2 ~%3 =%4\n")
                    .arg(table.table)
                    .arg(table.insertedRows)
                    .arg(table.overwrittenRows)
                    .arg(table.officeRows);
    for (const ModelRef& model : preview.replacedContents)
        text += QStringLiteral("contents %1 %2\n").arg(model.id).arg(model.name);
    return text;
}

void previewAgreesWithTheImport(const QString& server, const QString& extraColumns);

}  // namespace

// The preview is the import's own stages, undone: what it says must be what the import then does. On every server the
// tests have; on a version 4 server the model tables also hold columns of its new types, which neither may stumble on.
TEST(ModelsImportPreview, SaysWhatTheImportThenDoesAndChangesNothing)
{
    struct Server
    {
        QString name;
        QString extraColumns;
    };
    std::vector<Server> servers{{qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1")), {}}};
    if (const QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4"); !server4.isEmpty())
        servers.push_back({server4, QStringLiteral("alter table MODELS add STAMPED timestamp with time zone "
                                                   "default current_timestamp;"
                                                   "alter table MODELS2TAXES add RATE decfloat(16) default 1.5;"
                                                   "alter table MODELS2DETAIL add BIG int128 default 7")});
    for (const Server& server : servers) {
        SCOPED_TRACE(server.name.toStdString());
        previewAgreesWithTheImport(server.name, server.extraColumns);
    }
}

namespace {

void previewAgreesWithTheImport(const QString& server, const QString& extraColumns)
{
    TestDatabase db(server, TestDatabase::databaseFolder());
    if (!extraColumns.isEmpty())
        db.run(extraColumns);
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    // A standard row already equal to the set is neither inserted nor overwritten.
    db.run(QStringLiteral("insert into models2detail (id, nr, child) values (88, 1, 29)"));
    const std::vector<StoredTable> before = storedTables(db);

    RecordingMainView view;
    TDM dm(view, {db.connectionString()});
    dm.IBD.open();
    const ModelsImportPreview preview = previewCarriedModelsImport(dm);
    ASSERT_TRUE(preview.wouldSucceed) << preview.failure.errorText.toStdString();
    EXPECT_FALSE(dm.IBT.active());
    const std::vector<StoredTable> afterPreview = storedTables(db);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(afterPreview[i].rows, before[i].rows) << before[i].name.toStdString();
    // No lock stays: another program changes a row the preview wrote.
    db.run(QStringLiteral("update models set name = name where id = 1"));

    EXPECT_EQ(asText(preview), q("MODELS +103 ~4 =1\n"
                                 "MODELS2SIDES +51 ~0 =2\n"
                                 "MODELS2TAXES +35 ~1 =1\n"
                                 "MODELS2DETAIL +13 ~0 =0\n"
                                 "contents 1 НОТАРИАЛЕН АКТ ЗА ПРОДАЖБА НА НЕДВИЖИМ ИМОТ (КОПИЕ НА КАНТОРАТА)\n"
                                 "contents 8 НОТАРИАЛЕН АКТ ПО ЖСК\n"
                                 "contents 30 ПЪЛНОМОЩНО ОБЩО\n"
                                 "contents 101 УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ДОГОВОР ЗА НАЕМ\n"));

    ScriptedPrompt prompt;
    prompt.queueAnswer(true);
    ASSERT_TRUE(importCarriedStandardModels(dm, prompt));
    const ModelsImportPreview done = compareImportSnapshots(before, storedTables(db), carriedModelsSet());
    EXPECT_EQ(asText(done), asText(preview));

    // The status compares in memory, without running anything: it agrees before and after.
    const ModelsComparison status = compareWithCarriedSet(before, carriedModelsSet());
    EXPECT_EQ(status.tables[0].missingRows, 103);
    EXPECT_EQ(status.tables[0].differentRows, 4);
    EXPECT_EQ(status.tables[3].missingRows, 13);
    // Model 8 has no contents yet: it differs as much as one with other bytes.
    EXPECT_EQ(status.differentContents.size(), 4u);
    const ModelsComparison imported = compareWithCarriedSet(storedTables(db), carriedModelsSet());
    for (const TableComparison& table : imported.tables) {
        EXPECT_EQ(table.missingRows + table.differentRows, 0) << table.table.toStdString();
        EXPECT_EQ(table.carriedRows > 0, true);
    }
    EXPECT_TRUE(imported.differentContents.empty());
}

}  // namespace

// Contents compare on the server by length and HASH(): the digest here must be the server's, for short values and
// for those long enough to fold the hash's top bits back in.
TEST(ModelsImportPreview, ContentsDigestIsTheServersHash)
{
    TestDatabase db;
    const QByteArray values[] = {QByteArray(), QByteArray("abc"), QByteArray("abcdefghijklmnopqrstuvwxyz0123456789"),
                                 QByteArray(5000, '\xFF'), QByteArray::fromHex("00FF41424344")};
    for (const QByteArray& value : values) {
        SCOPED_TRACE(value.size());
        const QString hex = QString::fromLatin1(value.toHex());
        EXPECT_EQ(db.scalar(QStringLiteral("select octet_length(cast(x'%1' as blob sub_type 0)) || ' bytes, hash ' || "
                                           "hash(cast(x'%1' as blob sub_type 0)) from rdb$database")
                                .arg(hex)),
                  contentsDigest(value));
    }
    EXPECT_EQ(serverHash("abcdefghijklmnopqrstuvwxyz0123456789"), Q_INT64_C(152892002171325865));
}

TEST(ModelsImportPreview, BadTablesFailBeforeAnyChange)
{
    const struct
    {
        const char* change;
        const char* named;
    } cases[] = {
        {"drop table models2sides", "MODELS2SIDES"},
        {"alter table models2taxes drop item", "ITEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TestDatabase db;
        db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        db.run(QString::fromLatin1(c.change));
        const std::vector<StoredTable> before = storedTables(db);
        RecordingMainView view;
        TDM dm(view, {db.connectionString()});
        dm.IBD.open();
        const ModelsImportPreview preview = previewCarriedModelsImport(dm);
        EXPECT_FALSE(preview.wouldSucceed);
        EXPECT_TRUE(preview.failure.errorText.contains(QString::fromLatin1(c.named)))
            << preview.failure.errorText.toStdString();
        EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from models")), QStringLiteral("5"));
    }
}
