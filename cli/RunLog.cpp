#include "cli/RunLog.h"

#include "cli/Cli.h"
#include "cli/ConsolePrompt.h"
#include "cli/TerminalText.h"
#include "data/Connection.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lines of path, each whole line only: a line being appended right now has no line end yet. Only a file that
// the writer would append to is read: the user's own regular file, not a link (which the writer refuses too).
QList<QByteArray> recordedLines(const QString& path, QTextStream& err)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            err << QStringLiteral("Дневникът %1 не е прочетен: %2")
                       .arg(QDir::toNativeSeparators(path),
                            errno == ELOOP ? QStringLiteral("името е връзка към друг файл") : qt_error_string(errno))
                << Qt::endl;
        return {};
    }
    struct stat info = {};
    QString refusal;
    if (::fstat(fd, &info) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("не е обикновен файл");
    else if (info.st_uid != ::geteuid())
        refusal = QStringLiteral("файлът е на друг потребител");
    QFile file;
    if (refusal.isEmpty() && !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        refusal = file.errorString();
    if (!refusal.isEmpty()) {
        if (!file.isOpen())
            ::close(fd);
        err << QStringLiteral("Дневникът %1 не е прочетен: %2").arg(QDir::toNativeSeparators(path), refusal)
            << Qt::endl;
        return {};
    }
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeLast();
    lines.removeIf([](const QByteArray& line) { return line.trimmed().isEmpty(); });
    return lines;
}

// A field as it may reach the terminal: the record holds database text (messages, names) as it came.
QString text(const QJsonObject& run, const char* key)
{
    const QJsonValue value = run.value(QLatin1String(key));
    if (value.isDouble())
        return QString::number(value.toDouble());
    return TerminalText::escaped(value.toString());
}

// One readable line: when, who, what, where, how it ended, and the first line of its message.
QString readable(const QJsonObject& run)
{
    QString line = QStringLiteral("%1  %2@%3  %4  %5  %6  %7 (exit %8, %9 s)")
                       .arg(text(run, "time"), text(run, "user"), text(run, "host"), text(run, "program"),
                            text(run, "command"), text(run, "database"), text(run, "outcome"), text(run, "exit"))
                       .arg(run.value(QStringLiteral("seconds")).toDouble(), 0, 'f', 1);
    if (run.contains(QStringLiteral("label")))
        line += QStringLiteral("  [%1]").arg(text(run, "label"));
    const int failedLine = run.value(QStringLiteral("failedLine")).toInt();
    if (failedLine > 0)
        line += QStringLiteral("  ред %1").arg(failedLine);
    const QString message =
        TerminalText::escaped(ConsolePrompt::forTerminal(run.value(QStringLiteral("message")).toString())
                                  .section(QLatin1Char('\n'), 0, 0)
                                  .trimmed());
    if (!message.isEmpty())
        line += QStringLiteral("  ") + message;
    return line;
}

}  // namespace

void recordRun(const RunRecord& record, const QJsonObject& result, QTextStream& err)
{
    const QString failure = record.write(result, Credentials::fromEnvironment().user);
    if (!failure.isEmpty())
        err << QStringLiteral("Предупреждение: изпълнението не е записано в дневника: ") << failure << Qt::endl;
}

int runLogCommand(const LogOptions& options, QTextStream& out, QTextStream& err)
{
    // The record this program writes into; with the record turned off, the one it wrote before.
    QString path = RunRecord::pathFor(RunRecord::Program::Cli);
    if (path.isEmpty())
        path = RunRecord::defaultPath();
    if (!QFile::exists(path) && !QFile::exists(path + QStringLiteral(".1"))) {
        err << QStringLiteral("Дневникът %1 още няма записи.").arg(QDir::toNativeSeparators(path)) << Qt::endl;
        return kExitDone;
    }
    std::deque<QByteArray> lines;
    for (const QString& file : {path + QStringLiteral(".1"), path}) {
        for (const QByteArray& line : recordedLines(file, err)) {
            lines.push_back(line);
            if (lines.size() > static_cast<size_t>(options.last))
                lines.pop_front();
        }
    }
    for (const QByteArray& line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (options.json) {
            // One JSON object a line, whatever the file holds: an unreadable line is said as such, never passed on.
            const QJsonObject object = document.isObject()
                                           ? document.object()
                                           : QJsonObject{{QStringLiteral("unreadable"), error.errorString()}};
            out << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) << Qt::endl;
            continue;
        }
        if (document.isObject())
            out << readable(document.object()) << Qt::endl;
        else
            out << QStringLiteral("(нечетим ред: %1)").arg(error.errorString()) << Qt::endl;
    }
    return kExitDone;
}
