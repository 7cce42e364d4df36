#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsImport.h"
#include "support/LatencyProxy.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"
#include "update/YearlyUpdate.h"

#include <QDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

// The loopback server's port from SELVARA_TEST_SERVER ("127.0.0.1" or "127.0.0.1/3051"); none for another host.
std::optional<int> loopbackServerPort()
{
    const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    const QString host = server.section(QLatin1Char('/'), 0, 0);
    if (host != QStringLiteral("127.0.0.1") && host != QStringLiteral("localhost"))
        return std::nullopt;
    return server.contains(QLatin1Char('/')) ? server.section(QLatin1Char('/'), 1).toInt() : 3050;
}

}  // namespace

// Over an office's VPN every round trip costs the link's latency: the update and the import must keep to the few
// requests that grouping gives, and one by one they take many more.
TEST(SlowLink, UpdateAndImportStayWithinTheirRoundTrips)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    const QString templates = QDir::toNativeSeparators(TestDatabase::sourceDir() + QStringLiteral("/db/templates"));
    const struct
    {
        const char* name;
        bool import;
        Delivery delivery;
        long atMost;
        long atLeast;
    } cases[] = {
        {"update", false, Delivery::Grouped, 20, 0},
        {"import", true, Delivery::Grouped, 25, 0},
        {"update one by one", false, Delivery::OneByOne, 1000, 40},
        {"import one by one", true, Delivery::OneByOne, 10000, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase office;
        office.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        LatencyProxy relay(*port, std::chrono::microseconds(0));
        RecordingMainView view;
        ScriptedPrompt prompt;
        prompt.queueAnswer(true);
        TDM dm(view, {QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(office.filePath())});
        dm.IBD.open();
        const long atLogin = relay.roundTrips();
        const bool ok =
            c.import ? importStandardModels(dm, prompt, EmbeddedForm::holderText(QStringLiteral("mModels")),
                                            EmbeddedForm::holderLines(QStringLiteral("mSad")), nullptr, c.delivery)
                     : runYearlyUpdate(dm, prompt, EmbeddedForm::holderText(QStringLiteral("aMemo")),
                                       {templates, templates}, {}, nullptr, c.delivery);
        EXPECT_TRUE(ok) << utf8(prompt.lastText());
        const long roundTrips = relay.roundTrips() - atLogin;
        EXPECT_LE(roundTrips, c.atMost);
        EXPECT_GE(roundTrips, c.atLeast);
    }
}
