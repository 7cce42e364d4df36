/*
 * Counts the client/server round trips that the yearly update, the standard-models import, the
 * status read and the import preview make. Each run goes through a LatencyProxy relay to a server
 * on this machine, and counting starts after login. A second test streams a service backup through
 * a SilentLink. The link stops forwarding at the first progress callback, and the test checks that
 * the failure arrives within the I/O timeout and leaves no file. Both tests skip when
 * loopbackServerPort gives no port.
 */
#include "data/DatabaseBackup.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsImport.h"
#include "models/ModelsImportPreview.h"
#include "support/LatencyProxy.h"
#include "support/Loopback.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/SilentLink.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"
#include "update/DatabaseStatus.h"
#include "update/YearlyUpdate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

// Over an office's VPN every round trip costs the link's latency: the update, the import, status and the import's
// dry run must keep to the few requests that grouping and reading several facts at once give; one by one the
// update and the import take many more.
TEST(SlowLink, UpdateAndImportStayWithinTheirRoundTrips)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    const QString templates = QDir::toNativeSeparators(TestDatabase::sourceDir() + QStringLiteral("/db/templates"));
    enum class Operation
    {
        Update,
        Import,
        Status,
        StatusSetPresent,
        ImportDryRun
    };
    // Each case bounds the round trips after login between atLeast and atMost. The one-by-one rows
    // have floors of 40 and 400, above the grouped ceilings, so they fail if OneByOne delivery
    // stops costing more than grouped delivery.
    const struct
    {
        const char* name;
        Operation operation;
        Delivery delivery;
        long atMost;
        long atLeast;
    } cases[] = {
        {"update", Operation::Update, Delivery::Grouped, 20, 0},
        {"import", Operation::Import, Delivery::Grouped, 25, 0},
        {"status", Operation::Status, Delivery::Grouped, 14, 0},
        {"status, the set present", Operation::StatusSetPresent, Delivery::Grouped, 14, 0},
        {"import --dry-run", Operation::ImportDryRun, Delivery::Grouped, 30, 0},
        {"update one by one", Operation::Update, Delivery::OneByOne, 1000, 40},
        {"import one by one", Operation::Import, Delivery::OneByOne, 10000, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A TestDatabase is built inside the loop for each case and loaded with the demo data.
        TestDatabase office;
        office.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        // The models are imported first over a direct connection, not through the relay. That
        // import's traffic is never counted, and the later status read finds the set already
        // present.
        if (c.operation == Operation::StatusSetPresent) {
            RecordingMainView importView;
            ScriptedPrompt yes;
            yes.queueAnswer(true);
            TDM direct(importView, {office.connectionString()});
            direct.IBD.open();
            ASSERT_TRUE(importCarriedStandardModels(direct, yes));
        }
        // A zero delay keeps the run fast while the relay still counts round trips and bytes.
        LatencyProxy relay(*port, std::chrono::microseconds(0));
        RecordingMainView view;
        ScriptedPrompt prompt;
        prompt.queueAnswer(true);
        TDM dm(view, {QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(office.filePath())});
        dm.IBD.open();
        // These baselines are taken after open so login traffic stays out of the bounds; they are
        // subtracted below.
        const long atLogin = relay.roundTrips();
        const long sentAtLogin = relay.bytesToServer();
        const long readAtLogin = relay.bytesFromServer();
        bool ok = false;
        switch (c.operation) {
        case Operation::Update:
            ok = runYearlyUpdate(dm, prompt, EmbeddedForm::holderText(QStringLiteral("aMemo")), {templates, templates},
                                 {}, nullptr, c.delivery);
            break;
        case Operation::Import:
            ok = importStandardModels(dm, prompt, EmbeddedForm::holderText(QStringLiteral("mModels")),
                                      EmbeddedForm::holderLines(QStringLiteral("mSad")), nullptr, c.delivery);
            break;
        case Operation::Status: {
            const DatabaseStatus status = readDatabaseStatus(dm, true);
            // The check passes only when the models set is complete with known contents and
            // exactly 5 sections are reported as not holding on the fresh demo data.
            ok = status.models.complete() && status.models.contentsKnown && status.sectionsNotHolding().size() == 5;
            break;
        }
        case Operation::StatusSetPresent: {
            // Every contents of the set is compared byte for byte on the server.
            const DatabaseStatus status = readDatabaseStatus(dm, true);
            ok = status.models.complete() && status.models.contentsKnown && status.models.differentContents.empty();
            break;
        }
        case Operation::ImportDryRun:
            ok = previewCarriedModelsImport(dm).wouldSucceed;
            break;
        }
        // The prompt's last text is printed on failure, since it carries the message the operation
        // showed.
        EXPECT_TRUE(ok) << utf8(prompt.lastText());
        const long roundTrips = relay.roundTrips() - atLogin;
        // Bytes are only reported for inspection; the round-trip count is the only value asserted.
        std::printf("%s: %ld round trips after login, %ld bytes sent, %ld read\n", c.name, roundTrips,
                    relay.bytesToServer() - sentAtLogin, relay.bytesFromServer() - readAtLogin);
        EXPECT_LE(roundTrips, c.atMost);
        EXPECT_GE(roundTrips, c.atLeast);
    }
}

// The backup service's output over a link that goes silent while it sends: the query that waits is cut after the
// I/O timeout and the backup fails naming the server; no partial file stays.
TEST(SilentLink, AServiceBackupEndsAfterTheIoTimeout)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    TestDatabase office;
    office.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    // The link relays traffic until goSilent is called, then stops forwarding.
    SilentLink link(*port);
    Credentials credentials = Credentials::fromEnvironment();
    // A 2-second timeout matches the seconds named in the expected message. It also leaves the
    // 6000 ms bound below room for the cut to arrive.
    credentials.ioTimeout = 2;
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("office.fbk"));
    BackupOptions options;
    options.way = BackupWay::ServiceStream;
    QElapsedTimer clock;
    qint64 silentAt = -1;
    clock.start();
    try {
        streamBackup(QStringLiteral("127.0.0.1/%1:%2").arg(link.port()).arg(office.filePath()), credentials, file,
                     options,
                     [&](qint64) {
                         if (silentAt < 0) {
                             link.goSilent();
                             silentAt = clock.elapsed();
                         }
                     },
                     {});
        // Reaching this line means streamBackup returned normally despite the silence.
        ADD_FAILURE() << "the backup ended although the link went silent";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("не отговаря от 2 секунди"))) << e.what();
    }
    // This assert proves the callback ran, without which the elapsed-time check would measure
    // nothing.
    ASSERT_GE(silentAt, 0);
    EXPECT_LT(clock.elapsed() - silentAt, 6000);
    // An empty listing shows the partial backup file was removed.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList());
}
