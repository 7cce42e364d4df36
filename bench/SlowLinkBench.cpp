// The update and the import of the standard models over a slow link: a relay on 127.0.0.1 (LatencyProxy) stands
// between the client and the server, adds a set round-trip time and counts the round trips (how: LatencyProxy.h).
// For each of 0, 5 and 20 ms it prints the round trips after login and the time of the operation alone, ours
// against isql-fb running the same script on the same kind of database: the update script for the update, and for
// the import the models script followed by one UPDATE of SADARZANIE per contents line and a COMMIT.
//
// "After login" for ours is after IBD.open(), which includes reading the office's identity; for isql-fb it is its
// run minus a run with an empty input on the same relay (attach, connection queries, detach); its whole run, login
// and process start included, is printed beside. Every run works on a
// fresh demo database (db/schema.sql and db/demo_data.sql); times are the median of --runs.
//
// Usage: SlowLinkBench [--source DIR] [--isql PROGRAM] [--runs N] [--port N]
//   --source  the source tree, for db/ (default: where this file was built from)
//   --isql    the isql program (default: isql-fb)
//   --runs    runs of each measurement (default 3)
//   --port    the server's port on 127.0.0.1 (default 3050)
// Needs the Firebird server on 127.0.0.1; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"
#include "support/LatencyProxy.h"

#include "data/TDM.h"
#include "data/Win1251.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsImport.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "update/YearlyUpdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace {

constexpr int kRoundTripsMs[] = {0, 5, 20};

struct Settings
{
    QString sourceDir;
    QString isql = QStringLiteral("isql-fb");
    int runs = 3;
    int port = 3050;
};

enum class Operation
{
    Update,
    Import
};

struct Measured
{
    Series seconds;
    Series withLogin;
    long roundTrips = 0;
    long loginRoundTrips = 0;
};

std::unique_ptr<TestDatabase> demoDatabase(const Settings& settings)
{
    auto database = std::make_unique<TestDatabase>(TestDatabase::Access::Server, false);
    applyFixtureScript(database->connectionString(), readText(settings.sourceDir + QStringLiteral("/db/schema.sql")));
    applyFixtureScript(database->connectionString(),
                       readText(settings.sourceDir + QStringLiteral("/db/demo_data.sql")));
    return database;
}

QString throughProxy(const LatencyProxy& proxy, const TestDatabase& database)
{
    return QStringLiteral("127.0.0.1/%1:%2").arg(proxy.port()).arg(database.filePath());
}

void runOurs(Operation operation, const Settings& settings, int roundTripMs, Measured& measured)
{
    const auto database = demoDatabase(settings);
    LatencyProxy proxy(settings.port, std::chrono::milliseconds(roundTripMs));
    RecordingMainView view;
    ScriptedPrompt prompt;
    prompt.queueAnswer(true);
    TDM dm(view, {throughProxy(proxy, *database)});
    dm.IBD.open();
    const long atLogin = proxy.roundTrips();
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    if (operation == Operation::Update) {
        const QString templates = QDir::toNativeSeparators(settings.sourceDir + QStringLiteral("/db/templates"));
        ok = runYearlyUpdate(dm, prompt, EmbeddedForm::holderText(QStringLiteral("aMemo")), {templates, templates});
    } else {
        ok = importCarriedStandardModels(dm, prompt);
    }
    measured.seconds.values.push_back(double(timer.nsecsElapsed()) / 1e9);
    measured.roundTrips = proxy.roundTrips() - atLogin;
    measured.loginRoundTrips = atLogin;
    if (!ok)
        fail(QStringLiteral("our run failed: ") + prompt.lastText());
}

void runIsqlFb(const QString& input, const QString& emptyInput, const Settings& settings, int roundTripMs,
               Measured& measured)
{
    const auto database = demoDatabase(settings);
    LatencyProxy proxy(settings.port, std::chrono::milliseconds(roundTripMs));
    const QString name = throughProxy(proxy, *database);
    const double loginSeconds = runIsql(settings.isql, name, emptyInput);
    const long login = proxy.roundTrips();
    const double seconds = runIsql(settings.isql, name, input);
    measured.seconds.values.push_back(std::max(0.0, seconds - loginSeconds));
    measured.withLogin.values.push_back(seconds);
    measured.roundTrips = proxy.roundTrips() - 2 * login;
    measured.loginRoundTrips = login;
}

void compare(const char* name, Operation operation, const QString& isqlInputPath, const QString& emptyInput,
             const Settings& settings)
{
    for (int roundTripMs : kRoundTripsMs) {
        Measured ours;
        Measured isql;
        for (int run = 0; run < settings.runs; ++run) {
            runOurs(operation, settings, roundTripMs, ours);
            runIsqlFb(isqlInputPath, emptyInput, settings, roundTripMs, isql);
        }
        std::printf("%-7s RTT %2d ms: ours %4ld round trips after login (login %ld), %7.3f s;   "
                    "isql-fb %4ld round trips after login (login %ld), %7.3f s (whole run %.3f s)\n",
                    name, roundTripMs, ours.roundTrips, ours.loginRoundTrips, ours.seconds.median(), isql.roundTrips,
                    isql.loginRoundTrips, isql.seconds.median(), isql.withLogin.median());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Settings settings;
    settings.sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == u"--source" && hasValue)
            settings.sourceDir = args.at(++i);
        else if (arg == u"--isql" && hasValue)
            settings.isql = args.at(++i);
        else if (arg == u"--runs" && hasValue && args.at(i + 1).toInt() > 0)
            settings.runs = args.at(++i).toInt();
        else if (arg == u"--port" && hasValue && args.at(i + 1).toInt() > 0)
            settings.port = args.at(++i).toInt();
        else {
            std::fprintf(stderr, "usage: SlowLinkBench [--source DIR] [--isql PROGRAM] [--runs N] [--port N]\n");
            return 2;
        }
    }

    try {
        QTemporaryDir scratch;
        if (!scratch.isValid())
            fail(QStringLiteral("no temporary folder"));
        const QString emptyInput = scratch.filePath(QStringLiteral("empty.sql"));
        const QString updateInput = scratch.filePath(QStringLiteral("update.sql"));
        const QString importInput = scratch.filePath(QStringLiteral("import.sql"));
        writeFile(emptyInput, QByteArray());
        writeFile(updateInput, toWin1251(EmbeddedForm::holderText(QStringLiteral("aMemo")) + QStringLiteral("\r\n")));
        writeFile(importInput, isqlModelsInput(EmbeddedForm::holderText(QStringLiteral("mModels")),
                                               EmbeddedForm::holderLines(QStringLiteral("mSad"))));
        std::printf("SlowLinkBench: median of %d runs, each on a fresh demo database through the relay\n",
                    settings.runs);
        compare("update", Operation::Update, updateInput, emptyInput, settings);
        compare("import", Operation::Import, importInput, emptyInput, settings);
        return 0;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}
