/*
 * Drives the TDM data module against real databases and a RecordingMainView, checking what an
 * attach writes into the view: caption, status text, connected flag and menu visibility.
 * OpenedModule builds a module from command-line arguments and opens its IBD connection, and that
 * open is what fills the view. Other tests check how the default database name is formed, what a
 * failed attach leaves behind, and the applied-update mark read through the module's IBT
 * transaction.
 */
#include "data/DbError.h"
#include "data/TDM.h"
#include "support/RecordingMainView.h"
#include "support/TestDatabase.h"
#include "update/AppliedMark.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

const QString kTitle = QStringLiteral("СЕЛВАРА Актуализация");

// Opens a data module on the database, as the start-up does, and returns the view it wrote into.
struct OpenedModule
{
    RecordingMainView view;
    std::unique_ptr<TDM> dm;

    // view is declared before dm, so it is constructed first and destroyed last, outliving the
    // module that writes into it.
    explicit OpenedModule(const QStringList& arguments)
    {
        dm = std::make_unique<TDM>(view, arguments);
        dm->IBD.open();
    }
};

}  // namespace

TEST(DataModule, DefaultDatabaseIsBesideTheCurrentFolderThroughTheLoopbackServer)
{
    EXPECT_EQ(TDM::defaultDatabaseName(QStringLiteral("/srv/office")),
              QStringLiteral("127.0.0.1:/srv/office/SELVARA.FDB"));
    // The separator is appended even after a root folder, which then reads doubled.
    EXPECT_EQ(TDM::defaultDatabaseName(QStringLiteral("/")), QStringLiteral("127.0.0.1://SELVARA.FDB"));

    RecordingMainView view;
    // With no arguments, the name set before connecting comes from the current folder.
    TDM withoutArguments(view, {});
    withoutArguments.IBDBeforeConnect();
    EXPECT_EQ(withoutArguments.IBD.databaseName(), TDM::defaultDatabaseName(QDir::currentPath()));

    // The first argument becomes the database name, and IBDBeforeConnect clears the connected flag
    // set just before it.
    TDM withTwo(view, {QStringLiteral("/data/SELVARA.FDB"), QStringLiteral("X:")});
    view.setConnected2DB(true);
    withTwo.IBDBeforeConnect();
    EXPECT_EQ(withTwo.IBD.databaseName(), QStringLiteral("/data/SELVARA.FDB"));
    EXPECT_FALSE(view.connected2DB());
}

TEST(DataModule, OfficeIdentityExtendsTheCaption)
{
    TestDatabase db;
    const struct
    {
        const char* name;
        const char* firma;
        const char* captionEnd;
    } cases[] = {
        {"one row", "insert into firma (id, name) values (1234, 'x')", ",  Рег.№ 1234"},
        {"empty table", "", ",  Рег.№ "},
        {"null id", "insert into firma (id, name) values (null, 'x')", ",  Рег.№ "},
        // No order is asked for: where the server puts the rows (it may reuse the space of deleted ones) decides.
        {"several rows", "insert into firma (id) values (77); insert into firma (id) values (88)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.run(QStringLiteral("delete from firma"));
        db.run(QString::fromUtf8(c.firma));
        // With several rows, the expected id is whichever one the server returns first, read the
        // same unordered way.
        const QString captionEnd =
            c.captionEnd
                ? QString::fromUtf8(c.captionEnd)
                : QStringLiteral(",  Рег.№ ") + db.scalar(QStringLiteral("select first 1 id from firma")).value();
        OpenedModule opened({db.connectionString()});
        EXPECT_EQ(opened.view.caption(), kTitle + captionEnd);
        // After a successful identity read, status field 1 shows the connection string.
        EXPECT_EQ(opened.view.statusText(1), db.connectionString());
        EXPECT_TRUE(opened.view.connected2DB());
        EXPECT_TRUE(opened.view.menusVisible());
        // The identity query leaves the shared transaction running, as every component that needs it does.
        EXPECT_TRUE(opened.dm->IBT.active());
    }
}

TEST(DataModule, MissingFirmaIsSwallowedAndEveryOperationStaysAvailable)
{
    // For this database the caption stays the bare title, the status stays empty and the connected
    // flag stays off, yet the attach holds and the menus stay shown.
    TestDatabase db(TestDatabase::Access::Server, false);
    OpenedModule opened({db.connectionString()});
    EXPECT_EQ(opened.view.caption(), kTitle);
    EXPECT_TRUE(opened.view.statusText(1).isEmpty());
    EXPECT_FALSE(opened.view.connected2DB());
    EXPECT_TRUE(opened.view.menusVisible());
    EXPECT_TRUE(opened.dm->IBD.connected());
}

TEST(DataModule, FailedAttachLeavesTheViewUntouched)
{
    // An empty name and a file missing from the server's folder both fail to attach.
    for (const QString& name :
         {QString(), QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/none.fdb")}) {
        RecordingMainView view;
        TDM dm(view, {name});
        EXPECT_THROW(dm.IBD.open(), DbError);
        EXPECT_EQ(view.caption(), kTitle);
        EXPECT_TRUE(view.statusText(1).isEmpty());
        EXPECT_FALSE(view.connected2DB());
        // After the failed attach, reading the applied mark fails with the same not-open error as
        // other components.
        try {
            (void)isUpdateApplied(dm);
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_STREQ(e.what(), "Cannot perform operation -- DB is not open");
        }
    }
}

// Missing or null stamps and a stamp older than the fourth case's mean not applied; one row at or
// past it is enough even beside an older row.
TEST(DataModule, AppliedMarkFollowsTheVersionStamp)
{
    TestDatabase db;
    const struct
    {
        const char* stamps;
        bool applied;
    } cases[] = {
        {"", false},
        {"insert into options values (1, null)", false},
        {"insert into options values (1, '2025.10')", false},
        {"insert into options values (1, '2026.10')", true},
        {"insert into options values (1, '2027.01')", true},
        {"insert into options values (1, '2025.10'); insert into options values (2, '2026.10')", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamps);
        db.run(QStringLiteral("delete from options"));
        db.run(QString::fromUtf8(c.stamps));
        OpenedModule opened({db.connectionString()});
        EXPECT_EQ(isUpdateApplied(*opened.dm), c.applied);
        EXPECT_TRUE(opened.dm->IBT.active());
    }
}

TEST(DataModule, EmbeddedDatabaseThroughAPlainPath)
{
    TestDatabase db(TestDatabase::Access::Embedded);
    db.run(QStringLiteral("insert into firma (id) values (4321)"));
    // The shared connection is closed before the module opens the same file by its plain path
    // through the in-process engine.
    db.connection().close();
    OpenedModule opened({db.filePath()});
    EXPECT_EQ(opened.view.caption(), kTitle + QStringLiteral(",  Рег.№ 4321"));
}
