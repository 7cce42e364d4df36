/*
 * Helpers shared by the benchmarks: reading and writing files, reading the process's CPU time and
 * peak memory, summarising repeated runs, and preparing Firebird databases. Each public database
 * helper opens its own Connection, does its work and closes it again. countOn runs in a
 * transaction of its own, while columnsOf uses the caller's. buildScaledModelsDatabase loads the
 * schema and reference models, then has the server copy the models tables scale − 1 times with
 * shifted IDs. isqlModelsInput builds the WIN1251 script that runIsql feeds to an external isql
 * process and times.
 */
#include "BenchSupport.h"

#include "data/AppError.h"
#include "data/Connection.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "data/Win1251.h"
#include "support/TestDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Starts a transaction, runs the query and reads the first column of the first row, so the query
// must return at least one row.
qint64 countOn(Connection& connection, const QString& sql)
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

// Lists the table's column names in declared order from the system catalog; trim drops the blank
// padding of rdb$field_name. The name is pasted into the SQL text, so it must match the stored
// spelling, such as "MODELS".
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

}  // namespace

// std::exit skips the destructors of objects on the stack, so nothing is unwound or closed by
// scope.
void fail(const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(text));
    std::exit(1);
}

QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as a failure, just as a failed open does; the file is truncated first
    // either way.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw AppError(QStringLiteral("cannot write ") + path);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart: user 1 s 600000 µs plus system 0 s 500000 µs
    // gives 1 + 1.1 = 2.1.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakResidentKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in kilobytes.
    return usage.ru_maxrss;
}

double Series::best() const
{
    // values must not be empty.
    return *std::min_element(values.begin(), values.end());
}

double Series::median() const
{
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this takes the upper middle value with no averaging: {1, 2, 3, 4} gives
    // sorted[2] = 3.
    return sorted[sorted.size() / 2];
}

qint64 queryCount(const QString& connectionString, const QString& sql)
{
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.open();
    const qint64 value = countOn(connection, sql);
    connection.close();
    return value;
}

void applyFixtureScript(const QString& connectionString, const QString& script)
{
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.open();
    runFixtureScript(connection, script);
    connection.close();
}

void buildScaledModelsDatabase(const QString& connectionString, const QString& sourceDir, int scale)
{
    Connection::createDatabase(connectionString, Credentials::fromEnvironment(), false);
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.open();
    for (const char* file : {"db/schema.sql", "db/models_reference.sql"})
        runFixtureScript(connection, readText(sourceDir + QLatin1Char('/') + QLatin1String(file)));
    // Copies shift IDs by multiples of kModelIdOffset, so any reference ID at or above it would
    // clash with a copy's IDs.
    if (countOn(connection, QStringLiteral("select count(*) from MODELS where ID >= %1").arg(kModelIdOffset)) != 0)
        throw AppError(
            QStringLiteral("the models set has IDs of %1 or more; raise kModelIdOffset").arg(kModelIdOffset));

    // The copies are made by the server, one insert-select per table and copy, all in one transaction.
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    // Copy 0 is the loaded reference set, so only copies 1 to scale − 1 are inserted. With scale
    // 3, IDs are shifted by 1000 and then by 2000.
    for (const char* table : {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"}) {
        const QString name = QLatin1String(table);
        const QStringList columns = columnsOf(connection, transaction, name);
        for (int copy = 1; copy < scale; ++copy) {
            QStringList values;
            for (const QString& column : columns) {
                // Only ID and CHILD are moved; every other column is copied unchanged. For copy 2
                // the ID column becomes "ID + 2000".
                const bool modelId = column == u"ID" || column == u"CHILD";
                values << (modelId ? column + QStringLiteral(" + ") + QString::number(copy * kModelIdOffset) : column);
            }
            Statement insert(connection, transaction);
            insert.setParamCheck(false);
            // "where ID < kModelIdOffset" selects only the reference rows, so rows inserted by
            // earlier copies are not copied again.
            insert.setSql(QStringLiteral("insert into %1 (%2) select %3 from %1 where ID < %4")
                              .arg(name, columns.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")))
                              .arg(kModelIdOffset));
            insert.execute();
            insert.close();
        }
    }
    // All tables and copies are committed together by this single commit.
    transaction.commit();
    connection.close();
}

QByteArray isqlModelsInput(const QString& modelsScript, const QStringList& contents)
{
    // The script uses CRLF line ends throughout.
    QString text = modelsScript + QStringLiteral("\r\n");
    for (const QString& line : contents) {
        // A contents line "12:0A0B" gives "UPDATE MODELS SET SADARZANIE = x'0A0B' WHERE ID = 12;".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        text += QStringLiteral("UPDATE MODELS SET SADARZANIE = x'") + line.mid(colon + 1)
                + QStringLiteral("' WHERE ID = ") + line.left(colon) + QStringLiteral(";\r\n");
    }
    text += QStringLiteral("COMMIT;\r\n");
    // Encoded to match the WIN1251 character set passed to isql with -ch.
    return toWin1251(text);
}

double runIsql(const QString& program, const QString& connectionString, const QString& inputPath)
{
    QProcess process;
    // Stderr is merged into the output, so any error text also makes the run fail below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Credentials credentials = Credentials::fromEnvironment();
    // isql reads its login from ISC_USER and ISC_PASSWORD, so the credentials stay off the command
    // line.
    environment.insert(QStringLiteral("ISC_USER"), credentials.user);
    environment.insert(QStringLiteral("ISC_PASSWORD"), credentials.password);
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    // The timer starts before process launch, so the figure includes isql's start-up and attach
    // time.
    timer.start();
    process.start(program, {QStringLiteral("-q"), QStringLiteral("-bail"), QStringLiteral("-ch"),
                            QStringLiteral("WIN1251"), QStringLiteral("-i"), inputPath, connectionString});
    // -1 waits with no timeout; false here means the program could not run or its wait failed.
    if (!process.waitForFinished(-1))
        throw AppError(QStringLiteral("%1 did not run: %2").arg(program, process.errorString()));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const QByteArray output = process.readAll();
    // A run passes only on a normal exit with code 0 and output that is empty once trimmed; -q
    // keeps isql's banner out of it.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !output.trimmed().isEmpty())
        throw AppError(QStringLiteral("%1 failed (%2): %3")
                           .arg(program)
                           .arg(process.exitCode())
                           .arg(QString::fromLocal8Bit(output)));
    return seconds;
}
