// The developers' export of the standard models on reference databases scaled to 10 and 100 times this
// version's set: time, peak memory and their growth. Each size runs in a process of its own, so that the
// peak resident size (ru_maxrss) belongs to that size alone.
//
// Usage: ModelsExportBench [--cache DIR] [--source DIR] [--scale N]
//   --cache   where the scaled databases are kept between runs (default: the folder of this program)
//   --source  the source tree, for db/schema.sql and db/models_reference.sql (default: where this file was built from)
//   --scale   run one size in this process and print its figures; without it both sizes run, each in a child process
// Needs the Firebird server on 127.0.0.1, as the tests do.

#include "data/Connection.h"
#include "data/MainView.h"
#include "data/Prompt.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/ModelsExport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

namespace {

constexpr int kSetModels = 107;
constexpr int kSetStatements = 210;
constexpr int kSetContents = 105;
// Every ID of the set is below this; copy k of the set adds k times this to its IDs.
constexpr int kIdOffset = 1000;
constexpr int kScales[] = {10, 100};
constexpr int kRuns = 3;

class SilentMainView : public MainView
{
public:
    QString caption() const override { return {}; }
    void setCaption(const QString&) override {}
    void setStatusText(int, const QString&) override {}
    void setOperationMenusVisible(bool) override {}
    bool connected2DB() const override { return m_connected; }
    void setConnected2DB(bool connected) override { m_connected = connected; }

private:
    bool m_connected = false;
};

class RecordingPrompt : public Prompt
{
public:
    void message(const QString& text) override { shown = text; }
    void info(const QString& text) override { shown = text; }
    void error(const QString& text) override { shown = text; }
    bool confirm(const QString&) override { return false; }

    QString shown;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakResidentKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void fail(const QString& text)
{
    std::fprintf(stderr, "ModelsExportBench: %s\n", qPrintable(text));
    std::exit(1);
}

QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

// Enough for the schema and the reference rows: statements end at ";" outside quotes and comments.
QStringList splitStatements(const QString& script)
{
    QStringList statements;
    QString current;
    QChar quote;
    bool comment = false;
    for (qsizetype i = 0; i < script.size(); ++i) {
        const QChar c = script.at(i);
        const QChar next = i + 1 < script.size() ? script.at(i + 1) : QChar();
        if (comment) {
            if (c == u'*' && next == u'/') {
                comment = false;
                ++i;
            }
        } else if (!quote.isNull()) {
            current += c;
            if (c == quote)
                quote = QChar();
        } else if (c == u'/' && next == u'*') {
            comment = true;
            ++i;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
            current += c;
        } else if (c == u';') {
            if (!current.trimmed().isEmpty() && current.trimmed().compare(u"COMMIT", Qt::CaseInsensitive) != 0)
                statements << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    return statements;
}

void execute(Connection& connection, Transaction& transaction, const QString& sql)
{
    Statement statement(connection, transaction);
    statement.setParamCheck(false);
    statement.setSql(sql);
    statement.execute();
    statement.close();
}

qint64 countModels(Connection& connection)
{
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(connection, transaction);
    statement.setSql(QStringLiteral("select count(*) from MODELS"));
    statement.execute();
    const qint64 count = statement.field(0).asInt64();
    statement.close();
    transaction.commit();
    return count;
}

QStringList columnsOf(Connection& connection, Transaction& transaction, const QString& table)
{
    Statement statement(connection, transaction);
    statement.setSql(QStringLiteral("select trim(rdb$field_name) from rdb$relation_fields where rdb$relation_name = '")
                     + table + QStringLiteral("' order by rdb$field_position"));
    statement.execute();
    QStringList columns;
    for (; !statement.eof(); statement.next())
        columns << statement.field(0).asString();
    statement.close();
    return columns;
}

// The schema, the set once, then scale - 1 copies of it with every model ID (ID, CHILD) moved up.
void buildScaledDatabase(const QString& connectionString, const QString& sourceDir, int scale)
{
    Connection::createDatabase(connectionString, Credentials::fromEnvironment(), false);
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.open();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    for (const char* file : {"db/schema.sql", "db/models_reference.sql"}) {
        for (const QString& sql : splitStatements(readText(sourceDir + QLatin1Char('/') + QLatin1String(file)))) {
            transaction.start();
            execute(connection, transaction, sql);
            transaction.commit();
        }
    }
    transaction.start();
    for (const char* table : {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"}) {
        const QString name = QLatin1String(table);
        const QStringList columns = columnsOf(connection, transaction, name);
        for (int copy = 1; copy < scale; ++copy) {
            QStringList values;
            for (const QString& column : columns) {
                const bool modelId = column == u"ID" || column == u"CHILD";
                values << (modelId ? column + QStringLiteral(" + ") + QString::number(copy * kIdOffset) : column);
            }
            execute(connection, transaction,
                    QStringLiteral("insert into %1 (%2) select %3 from %1 where ID < %4")
                        .arg(name, columns.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")))
                        .arg(kIdOffset));
        }
    }
    transaction.commit();
    connection.close();
}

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
            Connection connection;
            connection.setDatabaseName(serverName(path));
            connection.open();
            if (countModels(connection) == qint64(kSetModels) * scale)
                return;
        } catch (const std::exception&) {
        }
        QFile::remove(path);
    }
    std::fprintf(stderr, "building the %dx database in %s ...\n", scale, qPrintable(path));
    QElapsedTimer timer;
    timer.start();
    buildScaledDatabase(serverName(path), sourceDir, scale);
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

    SilentMainView view;
    TDM dm(view, QStringList{serverName(path)});
    dm.IBD.open();
    const long rssBefore = peakResidentKib();
    // Wall time includes the server's reading and the two fsyncs of the replaced files, so it varies with the
    // machine's load; the process's own CPU time is the steadier figure. The best time of a few runs is reported.
    double bestSeconds = 0;
    double bestCpuSeconds = 0;
    long rssPeak = 0;
    for (int run = 0; run < kRuns; ++run) {
        RecordingPrompt prompt;
        const double cpuBefore = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        const bool ok = exportStandardModels(dm, prompt, formPath);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        const QString expected =
            QStringLiteral("(%1 реда, %2 блоба)").arg(kSetStatements * scale).arg(kSetContents * scale);
        if (!ok || !prompt.shown.contains(expected))
            fail(QStringLiteral("the %1x export did not report %2: %3").arg(scale).arg(expected, prompt.shown));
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
