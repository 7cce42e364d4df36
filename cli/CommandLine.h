#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <optional>

// The command line read into what each command takes, one parser per command; the help texts that go with it.

// A command line that cannot be run: the text says what is wrong; the usage of command follows it on standard
// error (the general usage when command is empty). With --json on the line it is also one JSON object on stdout.
struct UsageError
{
    QString text;
    QString command = {};
    bool json = false;
};

// What the commands on one database take: status, update, import-models, export-models, backup.
struct Options
{
    std::optional<QString> database;
    std::optional<int> connectTimeout;
    std::optional<int> ioTimeout;
    QString command;
    std::optional<QString> formPath;
    std::optional<QString> backupFile;
    std::optional<QString> keepPrevious;
    bool yes = false;
    bool json = false;
    bool dryRun = false;
    bool force = false;
    bool onServer = false;
    bool quiet = false;
    // status --exit-code: none, "update" or "models".
    QString exitCode;
};

// `fleet LIST COMMAND [OPTIONS]`.
struct FleetOptions
{
    QString listFile;
    QString command;
    int jobs = 4;
    std::optional<QString> backupDir;
    std::optional<QString> reportFile;
    std::optional<int> connectTimeout;
    std::optional<int> ioTimeout;
    std::optional<QString> onlyFailedReport;
    std::optional<int> officeTimeoutSeconds;
    bool json = false;
    bool yes = false;
    bool quiet = false;
    // status --exit-code: "update" or "models"; empty without it.
    QString exitCode;
};

// `log [--last N] [--json]`.
struct LogOptions
{
    int last = 20;
    bool json = false;
};

struct CommandLine
{
    enum class Action
    {
        Run,
        // The help of command (the general help when command is empty).
        Help,
        Version
    };
    Action action = Action::Run;
    // status, update, import-models, export-models, backup, fleet or log.
    QString command;
    // The one of these that command reads.
    Options options;
    FleetOptions fleet;
    LogOptions log;
};

// args excludes the program name. Throws UsageError. The internal `--fleet-office` entry is not read here.
CommandLine parseCommandLine(const QStringList& args);

// The help of command; the general help when command is empty.
QString helpText(const QString& command = {});

// Prints e as UsageError describes and returns the usage error's exit status.
int reportUsageError(const UsageError& e, QTextStream& out, QTextStream& err);

// The name of names closest to typed (ignoring case) when it is close enough to be a typing mistake, else empty.
QString closestName(const QString& typed, const QStringList& names);
