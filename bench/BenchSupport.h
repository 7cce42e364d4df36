#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// Helpers that only the benchmarks share; the database fixtures come from the tests' support library.

// Every model ID of the standard models set is below this; copy k of the set adds k times this to its IDs.
constexpr int kModelIdOffset = 1000;

// Prints "<program>: text" on stderr and ends the benchmark with status 1.
[[noreturn]] void fail(const QString& text);

// The file's text, read as UTF-8. Throws AppError when it cannot be read.
QString readText(const QString& path);
// Throws AppError when the file cannot be written whole.
void writeFile(const QString& path, const QByteArray& bytes);

// The process's user and system CPU time so far, in seconds.
double cpuSeconds();
// The process's peak resident size so far (ru_maxrss).
long peakResidentKib();

// The runs of one measurement; the best is the steadier figure on a shared machine.
struct Series
{
    std::vector<double> values;

    double best() const;
    double median() const;
};

// The first column of the first row as a number, on a connection of its own.
qint64 queryCount(const QString& connectionString, const QString& sql);

// Runs a fixture script on a connection of its own, closed again so that the measured work attaches afresh.
void applyFixtureScript(const QString& connectionString, const QString& script);

// A new database (forced writes off) with sourceDir's db/schema.sql and scale copies of db/models_reference.sql,
// every model ID (ID, CHILD) of copy k moved up by k * kModelIdOffset.
void buildScaledModelsDatabase(const QString& connectionString, const QString& sourceDir, int scale);

// What isql runs for the import of a models set: the models script, then one "UPDATE MODELS SET SADARZANIE = x'..'
// WHERE ID = n;" per contents line and a COMMIT, in WIN1251.
QByteArray isqlModelsInput(const QString& modelsScript, const QStringList& contents);

// Runs an isql program on an input file with the environment's credentials and returns the wall time in seconds.
// Throws AppError when isql fails or prints anything.
double runIsql(const QString& program, const QString& connectionString, const QString& inputPath);
