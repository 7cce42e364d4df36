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

void storeContents(TestDatabase& db, int id, const QByteArray& contents)
{
    Transaction transaction(db.connection(), Transaction::EndAction::Rollback);
    transaction.start();
    Statement update(db.connection(), transaction);
    update.setSql(QStringLiteral("update models set sadarzanie = :contents where id = :id"));
    update.prepare();
    update.setParamBlob(QStringLiteral("contents"), contents);
    update.setParamInt(QStringLiteral("id"), id);
    update.execute();
    transaction.commit();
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

// "The same" is byte for byte: contents of the set's length that differ in any byte differ, also when an edit keeps
// the server's 64-bit HASH() (one byte raised by 1, the next lowered by 16: "ар" to "ба" in WIN1251), in the first
// or the last byte, and in a model larger than one parameter; the preview names them as the status does.
TEST(ModelsImportPreview, ContentsThatDifferInAnyByteDiffer)
{
    const CarriedModelsSet carried = carriedModelsSet();
    std::optional<int> someModel;
    for (const auto& [id, contents] : carried.contents) {
        if (contents && contents->size() >= 4) {
            someModel = id;
            break;
        }
    }
    ASSERT_TRUE(someModel);
    const QByteArray original = *carried.contents.at(*someModel);
    const auto hashKeepingEdit = [](QByteArray bytes, qsizetype at) {
        bytes[at] = static_cast<char>(bytes[at] + 1);
        bytes[at + 1] = static_cast<char>(bytes[at + 1] - 16);
        return bytes;
    };
    const struct
    {
        const char* name;
        QByteArray stored;
        bool differs;
    } cases[] = {
        {"the same bytes", original, false},
        {"last two bytes, hash kept", hashKeepingEdit(original, original.size() - 2), true},
        {"first two bytes, hash kept", hashKeepingEdit(original, 0), true},
        {"one byte", QByteArray(original).replace(1, 1, QByteArray(1, static_cast<char>(original.at(1) ^ 1))), true},
    };
    TestDatabase db;
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    RecordingMainView view;
    TDM dm(view, {db.connectionString()});
    dm.IBD.open();
    ScriptedPrompt prompt;
    prompt.queueAnswer(true);
    ASSERT_TRUE(importCarriedStandardModels(dm, prompt));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.stored.size(), original.size());
        storeContents(db, *someModel, c.stored);
        const ModelsComparison status = compareWithCarriedSet(storedTables(db), carried);
        ASSERT_TRUE(status.contentsKnown);
        EXPECT_EQ(status.differentContents.size(), c.differs ? 1u : 0u);
        const ModelsImportPreview preview = previewCarriedModelsImport(dm);
        ASSERT_TRUE(preview.wouldSucceed);
        EXPECT_EQ(preview.replacedContents.size(), c.differs ? 1u : 0u) << asText(preview).toStdString();
    }
    // A model larger than one parameter goes in pieces; a change in its last piece is found.
    const QByteArray large = QByteArray(70000, 'a') + original;
    storeContents(db, *someModel, hashKeepingEdit(large, large.size() - 2));
    CarriedModelsSet largeSet = carried;
    largeSet.contents[*someModel] = large;
    Connection& connection = db.connection();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    const ModelsComparison status = compareWithCarriedSet(readModelsTables(connection, transaction, largeSet), largeSet);
    transaction.rollback();
    EXPECT_EQ(status.differentContents.size(), 1u);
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
