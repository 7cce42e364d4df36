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

#include "data/Connection.h"
#include "data/MainView.h"
#include "data/Prompt.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/Win1251.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsImport.h"
#include "update/ScriptRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

namespace {

constexpr int kIdOffset = 1000;
constexpr int kScales[] = {1, 10};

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

class YesPrompt : public Prompt
{
public:
    void message(const QString& text) override { shown = text; }
    void info(const QString& text) override { shown = text; }
    void error(const QString& text) override { shown = text; }
    bool confirm(const QString&) override { return true; }

    QString shown;
};

[[noreturn]] void fail(const QString& text)
{
    std::fprintf(stderr, "ModelsImportBench: %s\n", qPrintable(text));
    std::exit(1);
}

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
        return row.left(match.capturedStart()) + QStringLiteral("VALUES (%1, %2, %3)")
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
                script << movedRow(row, copy * kIdOffset);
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
            set.contents << QString::number(line.left(colon).toInt() + copy * kIdOffset) + line.mid(colon);
        }
    }
    return set;
}

QByteArray isqlInput(const ModelsSet& set)
{
    QString text = set.script + QStringLiteral("\r\n");
    for (const QString& line : set.contents) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        text += QStringLiteral("UPDATE MODELS SET SADARZANIE = x'") + line.mid(colon + 1)
                + QStringLiteral("' WHERE ID = ") + line.left(colon) + QStringLiteral(";\r\n");
    }
    text += QStringLiteral("COMMIT;\r\n");
    return toWin1251(text);
}

QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

// Fresh databases in one folder that the server can write to; each is dropped after its run.
class Databases
{
public:
    explicit Databases(const QString& schema) : m_schema(schema)
    {
        if (!m_folder.isValid())
            fail(QStringLiteral("no temporary folder"));
        QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                   | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                   | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                   | QFileDevice::ExeOther);
    }

    // Forced writes off, as in the tests: the figures are about the client's work, not the disk's.
    QString create()
    {
        const QString name = QStringLiteral("127.0.0.1:")
                             + m_folder.filePath(QStringLiteral("import-%1.fdb").arg(++m_count));
        Connection::createDatabase(name, Credentials::fromEnvironment(), false);
        Connection connection;
        connection.setDatabaseName(name);
        connection.open();
        Transaction transaction(connection, Transaction::EndAction::Rollback);
        ScriptRunner runner(connection, transaction);
        runner.setScript(m_schema);
        runner.execute();
        if (transaction.active())
            transaction.commit();
        connection.close();
        return name;
    }

    static void drop(const QString& name) { Connection::dropDatabase(name, Credentials::fromEnvironment()); }

private:
    QString m_schema;
    QTemporaryDir m_folder;
    int m_count = 0;
};

struct Counts
{
    qint64 models = 0;
    qint64 contents = 0;
};

Counts countsOf(const QString& name)
{
    Connection connection;
    connection.setDatabaseName(name);
    connection.open();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(connection, transaction);
    statement.setSql(QStringLiteral("select count(*), count(SADARZANIE) from MODELS"));
    statement.execute();
    const Counts counts{statement.field(0).asInt64(), statement.field(1).asInt64()};
    statement.close();
    transaction.commit();
    connection.close();
    return counts;
}

void checkCounts(const QString& who, const QString& name, qint64 models, qint64 contents)
{
    const Counts counts = countsOf(name);
    if (counts.models != models || counts.contents != contents)
        fail(QStringLiteral("%1 left %2 models with %3 contents, expected %4 and %5")
                 .arg(who)
                 .arg(counts.models)
                 .arg(counts.contents)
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
    SilentMainView view;
    YesPrompt prompt;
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
        fail(QStringLiteral("the import failed: ") + prompt.shown);
    return {import, withAttach};
}

double runIsql(const QString& isql, const QString& name, const QString& inputPath)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Credentials credentials = Credentials::fromEnvironment();
    environment.insert(QStringLiteral("ISC_USER"), credentials.user);
    environment.insert(QStringLiteral("ISC_PASSWORD"), credentials.password);
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(isql, {QStringLiteral("-q"), QStringLiteral("-bail"), QStringLiteral("-ch"),
                         QStringLiteral("WIN1251"), QStringLiteral("-i"), inputPath, name});
    if (!process.waitForFinished(-1))
        fail(QStringLiteral("%1 did not run: %2").arg(isql, process.errorString()));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const QByteArray output = process.readAll();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !output.trimmed().isEmpty())
        fail(QStringLiteral("%1 failed (%2): %3")
                 .arg(isql)
                 .arg(process.exitCode())
                 .arg(QString::fromLocal8Bit(output)));
    return seconds;
}

// Best and median of each series; the best is the steadier figure on a shared machine.
struct Series
{
    std::vector<double> values;

    double best() const { return *std::min_element(values.begin(), values.end()); }
    double median() const
    {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

struct Figures
{
    Series oursImport;
    Series oursTotal;
    Series oursScriptOnly;
    Series isqlTotal;
    Series isqlScriptOnly;
    Series isqlAttachOnly;
};

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write ") + path);
}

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

Figures measure(Databases& databases, const QString& isql, const QString& scratch, int scale, int runs)
{
    const ModelsSet set = scaledSet(scale);
    const QString fullInput = scratch + QStringLiteral("/full-%1.sql").arg(scale);
    const QString scriptInput = scratch + QStringLiteral("/script-%1.sql").arg(scale);
    const QString emptyInput = scratch + QStringLiteral("/empty.sql");
    writeFile(fullInput, isqlInput(set));
    writeFile(scriptInput, toWin1251(set.script + QStringLiteral("\r\n")));
    writeFile(emptyInput, QByteArray());

    Figures f;
    for (int run = 0; run < runs; ++run) {
        // Alternating the sides spreads the shared machine's disturbances over both.
        QString name = databases.create();
        const OurTimes ours = runOurs(name, set, set.contents);
        checkCounts(QStringLiteral("the import"), name, set.models, set.contents.size());
        Databases::drop(name);
        f.oursImport.values.push_back(ours.import);
        f.oursTotal.values.push_back(ours.withAttach);

        name = databases.create();
        f.isqlTotal.values.push_back(runIsql(isql, name, fullInput));
        checkCounts(QStringLiteral("isql"), name, set.models, set.contents.size());
        Databases::drop(name);

        // The script alone on both sides; the contents stage is the difference to the whole run.
        name = databases.create();
        f.oursScriptOnly.values.push_back(runOurs(name, set, {}).import);
        Databases::drop(name);

        name = databases.create();
        f.isqlScriptOnly.values.push_back(runIsql(isql, name, scriptInput));
        f.isqlAttachOnly.values.push_back(runIsql(isql, name, emptyInput));
        Databases::drop(name);
    }
    std::printf("scale=%dx: %d models, %d script statements, %lld contents lines, %d runs\n", scale, set.models,
                set.statements, static_cast<long long>(set.contents.size()), runs);
    printFigures(f, &Series::best, "best  ", set);
    printFigures(f, &Series::median, "median", set);
    std::fflush(stdout);
    return f;
}

} // namespace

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
        Databases databases(readText(sourceDir + QStringLiteral("/db/schema.sql")));
        QTemporaryDir scratch;
        if (!scratch.isValid())
            fail(QStringLiteral("no temporary folder"));
        std::vector<Figures> figures;
        for (int scale : kScales)
            figures.push_back(measure(databases, isql, scratch.path(), scale, runs));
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
