// The import of the standard models against isql-fb doing the same work: the carried set and a set ten times
// larger (every model ID moved up by 1000 per copy), each on a fresh database over 127.0.0.1.
//
// isql-fb runs the same models script followed by one "UPDATE MODELS SET SADARZANIE = x'..' WHERE ID = n;" per
// contents line and a COMMIT. Both sides are timed with attaching and detaching, since isql cannot leave them out;
// our import alone is printed as well. The best and the median of --runs are printed, every run on a database of
// its own. The script stage is timed alone on both sides; the contents stage is the difference to the whole run.
//
// Usage: ModelsImportBench [--source DIR] [--isql PROGRAM] [--runs N]
//   --source  the source tree, for db/schema.sql (default: where this file was built from)
//   --isql    the isql program (default: isql-fb)
//   --runs    runs of each measurement (default 7)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"

#include "data/TDM.h"
#include "data/Win1251.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsImport.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr int kScales[] = {1, 10};

struct ModelsSet
{
    QString script;
    QStringList contents;
    int models = 0;
    int statements = 0;
};

// "... VALUES (<id>, ..." with the ID, and for MODELS2DETAIL the CHILD (third value), moved up by offset.
QString movedRow(const QString& row, int offset)
{
    static const QRegularExpression values(QStringLiteral("VALUES \\((\\d+), (\\d+), (\\d+)\\)"));
    static const QRegularExpression firstValue(QStringLiteral("VALUES \\((\\d+),"));
    if (row.startsWith(QStringLiteral("UPDATE OR INSERT INTO MODELS2DETAIL "))) {
        const QRegularExpressionMatch match = values.match(row);
        if (!match.hasMatch())
            fail(QStringLiteral("unexpected detail row: ") + row);
        return row.left(match.capturedStart())
               + QStringLiteral("VALUES (%1, %2, %3)")
                     .arg(match.captured(1).toInt() + offset)
                     .arg(match.captured(2))
                     .arg(match.captured(3).toInt() + offset)
               + row.mid(match.capturedEnd());
    }
    const QRegularExpressionMatch match = firstValue.match(row);
    if (!match.hasMatch())
        fail(QStringLiteral("unexpected row: ") + row);
    return row.left(match.capturedStart(1)) + QString::number(match.captured(1).toInt() + offset)
           + row.mid(match.capturedEnd(1));
}

// The carried set repeated scale times, table by table, so that the script keeps its four committed sections.
ModelsSet scaledSet(int scale)
{
    const QStringList lines = EmbeddedForm::holderLines(QStringLiteral("mModels"));
    const QStringList carriedContents = EmbeddedForm::holderLines(QStringLiteral("mSad"));
    QStringList script{lines.value(0)};
    ModelsSet set;
    QStringList section;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line != QStringLiteral("COMMIT;")) {
            section << line;
            continue;
        }
        for (int copy = 0; copy < scale; ++copy) {
            for (const QString& row : std::as_const(section)) {
                script << movedRow(row, copy * kModelIdOffset);
                ++set.statements;
                if (row.startsWith(QStringLiteral("UPDATE OR INSERT INTO MODELS ")))
                    ++set.models;
            }
        }
        script << line;
        section.clear();
    }
    set.script = script.join(QStringLiteral("\r\n"));
    for (int copy = 0; copy < scale; ++copy) {
        for (const QString& line : carriedContents) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            set.contents << QString::number(line.left(colon).toInt() + copy * kModelIdOffset) + line.mid(colon);
        }
    }
    return set;
}

// Forced writes off, as in the tests: the figures are about the client's work, not the disk's. The schema goes in
// on a connection closed again, so that each side attaches to a database nobody else holds.
std::unique_ptr<TestDatabase> freshDatabase(const QString& schema)
{
    auto database = std::make_unique<TestDatabase>(TestDatabase::Access::Server, false);
    applyFixtureScript(database->connectionString(), schema);
    return database;
}

void checkCounts(const QString& who, const QString& name, qint64 models, qint64 contents)
{
    const qint64 modelsLeft = queryCount(name, QStringLiteral("select count(*) from MODELS"));
    const qint64 contentsLeft = queryCount(name, QStringLiteral("select count(SADARZANIE) from MODELS"));
    if (modelsLeft != models || contentsLeft != contents)
        fail(QStringLiteral("%1 left %2 models with %3 contents, expected %4 and %5")
                 .arg(who)
                 .arg(modelsLeft)
                 .arg(contentsLeft)
                 .arg(models)
                 .arg(contents));
}

struct OurTimes
{
    double import = 0;
    double withAttach = 0;
};

OurTimes runOurs(const QString& name, const ModelsSet& set, const QStringList& contents)
{
    RecordingMainView view;
    ScriptedPrompt prompt;
    prompt.queueAnswer(true);
    QElapsedTimer total;
    total.start();
    auto dm = std::make_unique<TDM>(view, QStringList{name});
    dm->IBD.open();
    QElapsedTimer timer;
    timer.start();
    const bool ok = importStandardModels(*dm, prompt, set.script, contents);
    const double import = double(timer.nsecsElapsed()) / 1e9;
    dm.reset();
    const double withAttach = double(total.nsecsElapsed()) / 1e9;
    if (!ok)
        fail(QStringLiteral("the import failed: ") + prompt.lastText());
    return {import, withAttach};
}

struct Figures
{
    Series oursImport;
    Series oursTotal;
    Series oursScriptOnly;
    Series isqlTotal;
    Series isqlScriptOnly;
    Series isqlAttachOnly;
};

void printFigures(const Figures& f, double (Series::*pick)() const, const char* label, const ModelsSet& set)
{
    const double oursImport = (f.oursImport.*pick)();
    const double oursTotal = (f.oursTotal.*pick)();
    const double oursScript = (f.oursScriptOnly.*pick)();
    const double isqlTotal = (f.isqlTotal.*pick)();
    const double isqlScript = (f.isqlScriptOnly.*pick)();
    const double isqlAttach = (f.isqlAttachOnly.*pick)();
    const double contents = double(set.contents.size());
    std::printf("  %s: ours import %.3f s (with attach+detach %.3f s); isql %.3f s (attach and exit alone %.3f s)\n",
                label, oursImport, oursTotal, isqlTotal, isqlAttach);
    std::printf("  %s: ratio ours/isql whole runs %.2f, without attaching %.2f\n", label, oursTotal / isqlTotal,
                oursImport / (isqlTotal - isqlAttach));
    std::printf("  %s: script stage %.3f ms vs %.3f ms per statement, contents stage %.3f ms vs %.3f ms per line\n",
                label, 1000 * oursScript / set.statements, 1000 * (isqlScript - isqlAttach) / set.statements,
                1000 * (oursImport - oursScript) / contents, 1000 * (isqlTotal - isqlScript) / contents);
}

Figures measure(const QString& schema, const QString& isql, const QString& scratch, int scale, int runs)
{
    const ModelsSet set = scaledSet(scale);
    const QString fullInput = scratch + QStringLiteral("/full-%1.sql").arg(scale);
    const QString scriptInput = scratch + QStringLiteral("/script-%1.sql").arg(scale);
    const QString emptyInput = scratch + QStringLiteral("/empty.sql");
    writeFile(fullInput, isqlModelsInput(set.script, set.contents));
    writeFile(scriptInput, toWin1251(set.script + QStringLiteral("\r\n")));
    writeFile(emptyInput, QByteArray());

    Figures f;
    for (int run = 0; run < runs; ++run) {
        // Alternating the sides spreads the shared machine's disturbances over both.
        auto database = freshDatabase(schema);
        const OurTimes ours = runOurs(database->connectionString(), set, set.contents);
        checkCounts(QStringLiteral("the import"), database->connectionString(), set.models, set.contents.size());
        f.oursImport.values.push_back(ours.import);
        f.oursTotal.values.push_back(ours.withAttach);

        database = freshDatabase(schema);
        f.isqlTotal.values.push_back(runIsql(isql, database->connectionString(), fullInput));
        checkCounts(QStringLiteral("isql"), database->connectionString(), set.models, set.contents.size());

        // The script alone on both sides; the contents stage is the difference to the whole run.
        database = freshDatabase(schema);
        f.oursScriptOnly.values.push_back(runOurs(database->connectionString(), set, {}).import);

        database = freshDatabase(schema);
        f.isqlScriptOnly.values.push_back(runIsql(isql, database->connectionString(), scriptInput));
        f.isqlAttachOnly.values.push_back(runIsql(isql, database->connectionString(), emptyInput));
    }
    std::printf("scale=%dx: %d models, %d script statements, %lld contents lines, %d runs\n", scale, set.models,
                set.statements, static_cast<long long>(set.contents.size()), runs);
    printFigures(f, &Series::best, "best  ", set);
    printFigures(f, &Series::median, "median", set);
    std::fflush(stdout);
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    QString isql = QStringLiteral("isql-fb");
    int runs = 7;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == u"--source" && hasValue)
            sourceDir = args.at(++i);
        else if (arg == u"--isql" && hasValue)
            isql = args.at(++i);
        else if (arg == u"--runs" && hasValue && args.at(i + 1).toInt() > 0)
            runs = args.at(++i).toInt();
        else {
            std::fprintf(stderr, "usage: ModelsImportBench [--source DIR] [--isql PROGRAM] [--runs N]\n");
            return 2;
        }
    }

    try {
        const QString schema = readText(sourceDir + QStringLiteral("/db/schema.sql"));
        QTemporaryDir scratch;
        if (!scratch.isValid())
            fail(QStringLiteral("no temporary folder"));
        std::vector<Figures> figures;
        for (int scale : kScales)
            figures.push_back(measure(schema, isql, scratch.path(), scale, runs));
        const Figures& small = figures[0];
        const Figures& large = figures[1];
        for (auto pick : {&Series::best, &Series::median}) {
            std::printf("growth %dx -> %dx (%s): ours import %.2fx, ours with attach %.2fx, isql %.2fx, "
                        "isql without attach %.2fx\n",
                        kScales[0], kScales[1], pick == &Series::best ? "best" : "median",
                        (large.oursImport.*pick)() / (small.oursImport.*pick)(),
                        (large.oursTotal.*pick)() / (small.oursTotal.*pick)(),
                        (large.isqlTotal.*pick)() / (small.isqlTotal.*pick)(),
                        ((large.isqlTotal.*pick)() - (large.isqlAttachOnly.*pick)())
                            / ((small.isqlTotal.*pick)() - (small.isqlAttachOnly.*pick)()));
        }
        return 0;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}
