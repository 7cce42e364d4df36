// The backup command's core on the demo database and on one that holds the standard models set 100 times
// (10,700 models with their sides, taxes, details and contents; every model ID moved up by 1000 per copy):
// wall time over 127.0.0.1 (the server writes the file) and through the embedded engine (this process writes it),
// with the database and backup file sizes. Every run writes a new file; the best and the median of --runs are printed.
//
// Usage: BackupBench [--work DIR] [--source DIR] [--runs N]
//   --work    folder for the databases and backups; the server must be able to write there (default: a new
//             world-writable folder in the system's temporary folder, removed at the end)
//   --source  the source tree, for scripts/make-demo-db.sh and db/ (default: where this file was built from)
//   --runs    runs of each measurement (default 5)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "data/Connection.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "data/DatabaseBackup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

constexpr int kScale = 100;
// Every ID of the set is below this; copy k of the set adds k times this to its IDs.
constexpr int kIdOffset = 1000;

[[noreturn]] void fail(const QString& text)
{
    std::fprintf(stderr, "BackupBench: %s\n", qPrintable(text));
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

qint64 count(Connection& connection, const QString& sql)
{
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(connection, transaction);
    statement.setSql(sql);
    statement.execute();
    const qint64 value = statement.field(0).asInt64();
    statement.close();
    transaction.commit();
    return value;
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

void buildDemoDatabase(const QString& sourceDir, const QString& path)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"),
                 {sourceDir + QStringLiteral("/scripts/make-demo-db.sh"), QStringLiteral("--force"), path});
    if (!script.waitForFinished(300000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        fail(QStringLiteral("make-demo-db.sh failed: ") + QString::fromLocal8Bit(script.readAll()));
}

// The schema, the set once, then kScale - 1 copies of it with every model ID (ID, CHILD) moved up.
void buildScaledDatabase(const QString& sourceDir, const QString& connectionString)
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
    if (count(connection, QStringLiteral("select count(*) from MODELS where ID >= %1").arg(kIdOffset)) != 0)
        fail(QStringLiteral("the models set has IDs of %1 or more; raise kIdOffset").arg(kIdOffset));
    transaction.start();
    for (const char* table : {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"}) {
        const QString name = QLatin1String(table);
        const QStringList columns = columnsOf(connection, transaction, name);
        for (int copy = 1; copy < kScale; ++copy) {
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
    std::fprintf(stderr, "  %lld models, %lld with contents\n",
                 count(connection, QStringLiteral("select count(*) from MODELS")),
                 count(connection, QStringLiteral("select count(*) from MODELS where SADARZANIE is not null")));
    connection.close();
}

struct Figures
{
    std::vector<double> seconds;
    qint64 bytes = 0;
    int lines = 0;
};

Figures measure(const QString& connectionString, const QString& workDir, int runs)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        const QString file = workDir + QStringLiteral("/bench-") + QUuid::createUuid().toString(QUuid::Id128)
                             + QStringLiteral(".fbk");
        QElapsedTimer timer;
        timer.start();
        const BackupResult result =
            backupDatabase(connectionString, Credentials::fromEnvironment(), file, {}, {}, [] { return false; });
        figures.seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
        figures.bytes = result.bytes;
        figures.lines = result.verboseLines;
        QFile::remove(file);
    }
    std::sort(figures.seconds.begin(), figures.seconds.end());
    return figures;
}

void printRow(const char* database, const char* access, qint64 databaseBytes, const Figures& figures)
{
    std::printf("%-18s %-10s %12.1f %12.1f %10.3f %10.3f %8d\n", database, access, double(databaseBytes) / 1024.0,
                double(figures.bytes) / 1024.0, figures.seconds.front(), figures.seconds[figures.seconds.size() / 2],
                figures.lines);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString workDir;
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int runs = 5;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--work" && i + 1 < args.size())
            workDir = args[++i];
        else if (args[i] == u"--source" && i + 1 < args.size())
            sourceDir = args[++i];
        else if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else
            fail(QStringLiteral("usage: BackupBench [--work DIR] [--source DIR] [--runs N]"));
    }

    const bool ownWorkDir = workDir.isEmpty();
    if (ownWorkDir)
        workDir = QDir::tempPath() + QStringLiteral("/backup-bench-") + QUuid::createUuid().toString(QUuid::Id128);
    workDir = QDir(workDir).absolutePath();
    if (!QDir().mkpath(workDir))
        fail(QStringLiteral("cannot create ") + workDir);
    // The server may run under an account of its own and writes the backups over 127.0.0.1.
    QFile::setPermissions(workDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                       | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);

    const QString demoPath = workDir + QStringLiteral("/SELVARA.FDB");
    const QString scaledPath = workDir + QStringLiteral("/MODELS_X%1.FDB").arg(kScale);
    int status = 0;
    try {
        std::fprintf(stderr, "building the demo database ...\n");
        buildDemoDatabase(sourceDir, demoPath);
        std::fprintf(stderr, "building the database with %d times the models set ...\n", kScale);
        QElapsedTimer timer;
        timer.start();
        buildScaledDatabase(sourceDir, QStringLiteral("127.0.0.1:") + scaledPath);
        std::fprintf(stderr, "  built in %.1f s\n", double(timer.elapsed()) / 1000.0);

        std::printf("backup, %d runs each; times in seconds\n", runs);
        std::printf("%-18s %-10s %12s %12s %10s %10s %8s\n", "database", "access", "db KiB", "backup KiB", "best",
                    "median", "lines");
        const struct
        {
            const char* name;
            QString path;
        } databases[] = {{"demo", demoPath}, {"models x100", scaledPath}};
        for (const auto& database : databases) {
            const qint64 databaseBytes = QFileInfo(database.path).size();
            printRow(database.name, "127.0.0.1", databaseBytes,
                     measure(QStringLiteral("127.0.0.1:") + database.path, workDir, runs));
            printRow(database.name, "embedded", databaseBytes, measure(database.path, workDir, runs));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "BackupBench: %s\n", error.what());
        status = 1;
    }

    if (ownWorkDir)
        QDir(workDir).removeRecursively();
    return status;
}
