#include "support/RunningProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

std::vector<RunningProcess> processesNaming(const QList<QByteArray>& texts)
{
    std::vector<RunningProcess> found;
    const QFileInfoList entries = QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        bool isProcess = false;
        entry.fileName().toInt(&isProcess);
        QFile commandLine(entry.filePath() + QStringLiteral("/cmdline"));
        if (!isProcess || !commandLine.open(QIODevice::ReadOnly))
            continue;
        // A shell running a program's wrapper script (Debian 13's gbak and isql are /bin/sh scripts that exec the real
        // program, with a subshell of their own on the way) carries the program's arguments but is not the program.
        const QString executable = QFileInfo(entry.filePath() + QStringLiteral("/exe")).symLinkTarget();
        const QString executableName = QFileInfo(executable).fileName();
        if (executableName == QLatin1String("sh") || executableName == QLatin1String("dash")
            || executableName == QLatin1String("bash"))
            continue;
        RunningProcess process{commandLine.readAll(), {}};
        if (process.commandLine.isEmpty()
            || !std::all_of(texts.begin(), texts.end(),
                            [&](const QByteArray& text) { return process.commandLine.contains(text); }))
            continue;
        QFile environment(entry.filePath() + QStringLiteral("/environ"));
        if (environment.open(QIODevice::ReadOnly))
            process.environment = environment.readAll();
        found.push_back(process);
    }
    return found;
}
