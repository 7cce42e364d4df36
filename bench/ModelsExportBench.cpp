// The developers' export of the standard models on reference databases scaled to 10 and 100 times this
// version's set: time, peak memory and their growth. Each size runs in a process of its own, so that the
// peak resident size (ru_maxrss) belongs to that size alone.
//
// Usage: ModelsExportBench [--cache DIR] [--source DIR] [--scale N]
//   --cache   where the scaled databases are kept between runs (default: the folder of this program)
//   --source  the source tree, for db/schema.sql and db/models_reference.sql (default: where this file was built from)
//   --scale   run one size in this process and print its figures; without it both sizes run, each in a child process
// Needs the Firebird server on 127.0.0.1, as the tests do.

#include "BenchSupport.h"

#include "data/TDM.h"
#include "models/ModelsExport.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <map>

namespace {

constexpr int kSetModels = 107;
constexpr int kSetStatements = 210;
constexpr int kSetContents = 105;
constexpr int kScales[] = {10, 100};
constexpr int kRuns = 3;

QString databasePath(const QString& cacheDir, int scale)
{
    return QDir(cacheDir).absoluteFilePath(QStringLiteral("models-export-x%1.fdb").arg(scale));
}

QString serverName(const QString& path)
{
    return QStringLiteral("127.0.0.1:") + path;
}

// Reuses a cached database that holds the right number of models, else builds it anew.
void ensureDatabase(const QString& cacheDir, const QString& sourceDir, int scale)
{
    const QString path = databasePath(cacheDir, scale);
    if (QFileInfo::exists(path)) {
        try {
            const qint64 models = queryCount(serverName(path), QStringLiteral("select count(*) from MODELS"));
            if (models == qint64(kSetModels) * scale)
                return;
        } catch (const std::exception&) {
        }
        QFile::remove(path);
    }
    std::fprintf(stderr, "building the %dx database in %s ...\n", scale, qPrintable(path));
    QElapsedTimer timer;
    timer.start();
    buildScaledModelsDatabase(serverName(path), sourceDir, scale);
    std::fprintf(stderr, "built in %.1f s\n", double(timer.elapsed()) / 1000.0);
}

// One size in this process: connect, export to a scratch copy of Main.form, print one line of figures.
int runOneSize(const QString& cacheDir, int scale)
{
    const QString path = databasePath(cacheDir, scale);
    if (!QFileInfo::exists(path))
        fail(QStringLiteral("no %1x database in %2; run without --scale first").arg(scale).arg(cacheDir));
    QTemporaryDir scratch;
    const QString formPath = scratch.filePath(QLatin1String(kFormFileName));
    if (!QFile::copy(QStringLiteral(":/Main.form"), formPath))
        fail(QStringLiteral("cannot copy Main.form to %1").arg(formPath));
    QFile::setPermissions(formPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    RecordingMainView view;
    TDM dm(view, QStringList{serverName(path)});
    dm.IBD.open();
    const long rssBefore = peakResidentKib();
    // Wall time includes the server's reading and the two fsyncs of the replaced files, so it varies with the
    // machine's load; the process's own CPU time is the steadier figure. The best time of a few runs is reported.
    double bestSeconds = 0;
    double bestCpuSeconds = 0;
    long rssPeak = 0;
    for (int run = 0; run < kRuns; ++run) {
        ScriptedPrompt prompt;
        const double cpuBefore = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        const bool ok = exportStandardModels(dm, prompt, formPath);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        const QString expected =
            QStringLiteral("(%1 реда, %2 блоба)").arg(kSetStatements * scale).arg(kSetContents * scale);
        if (!ok || !prompt.lastText().contains(expected))
            fail(QStringLiteral("the %1x export did not report %2: %3").arg(scale).arg(expected, prompt.lastText()));
        // Later runs reuse and fragment the freed heap; the first run's peak is the one of a single export.
        if (run == 0)
            rssPeak = peakResidentKib();
        if (run == 0 || seconds < bestSeconds)
            bestSeconds = seconds;
        if (run == 0 || cpu < bestCpuSeconds)
            bestCpuSeconds = cpu;
    }
    std::printf("scale=%d models=%d seconds=%.3f cpu_seconds=%.3f rss_before_kib=%ld rss_peak_kib=%ld "
                "form_bytes=%lld\n",
                scale, kSetModels * scale, bestSeconds, bestCpuSeconds, rssBefore, rssPeak,
                static_cast<long long>(QFileInfo(formPath).size()));
    return 0;
}

std::map<QString, double> parseFigures(const QString& line)
{
    std::map<QString, double> figures;
    static const QRegularExpression pair(QStringLiteral("(\\w+)=([0-9.]+)"));
    for (auto it = pair.globalMatch(line); it.hasNext();) {
        const auto match = it.next();
        figures[match.captured(1)] = match.captured(2).toDouble();
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString cacheDir = QCoreApplication::applicationDirPath();
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int scale = 0;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == u"--cache" && hasValue)
            cacheDir = args.at(++i);
        else if (arg == u"--source" && hasValue)
            sourceDir = args.at(++i);
        else if (arg == u"--scale" && hasValue)
            scale = args.at(++i).toInt();
        else {
            std::fprintf(stderr, "usage: ModelsExportBench [--cache DIR] [--source DIR] [--scale N]\n");
            return 2;
        }
    }
    cacheDir = QDir(cacheDir).absolutePath();

    try {
        if (scale > 0)
            return runOneSize(cacheDir, scale);

        QDir().mkpath(cacheDir);
        for (int size : kScales)
            ensureDatabase(cacheDir, sourceDir, size);

        std::map<int, std::map<QString, double>> results;
        for (int size : kScales) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--cache"), cacheDir, QStringLiteral("--scale"), QString::number(size)});
            if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                fail(QStringLiteral("the %1x run failed").arg(size));
            const QString line = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
            std::printf("%s\n", qPrintable(line));
            results[size] = parseFigures(line);
        }
        auto& small = results[kScales[0]];
        auto& large = results[kScales[1]];
        const double sizeRatio = double(kScales[1]) / kScales[0];
        std::printf("growth %dx -> %dx (data %.0fx): time %.2fx, cpu time %.2fx, peak rss %.2fx, "
                    "rss added by the export %.2fx\n",
                    kScales[0], kScales[1], sizeRatio,
                    large[QStringLiteral("seconds")] / small[QStringLiteral("seconds")],
                    large[QStringLiteral("cpu_seconds")] / small[QStringLiteral("cpu_seconds")],
                    large[QStringLiteral("rss_peak_kib")] / small[QStringLiteral("rss_peak_kib")],
                    (large[QStringLiteral("rss_peak_kib")] - large[QStringLiteral("rss_before_kib")])
                        / (small[QStringLiteral("rss_peak_kib")] - small[QStringLiteral("rss_before_kib")]));
        return 0;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    return 1;
}
