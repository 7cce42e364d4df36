#include "data/BackupUtility.h"

#include "data/AppError.h"
#include "data/CheckedFile.h"
#include "data/CountedWord.h"
#include "data/DatabaseBackup.h"
#include "data/FbApi.h"
#include "data/LinkWatch.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kPollMilliseconds = 200;
constexpr qsizetype kBlock = 1024 * 1024;
constexpr int kStopMilliseconds = 2000;
// How long the utility may take to say its version.
constexpr int kVersionMilliseconds = 10000;

// argv or envp for execve, prepared before the fork: the child may not allocate.
class CStrings
{
public:
    void add(std::string text) { m_texts.push_back(std::move(text)); }
    char* const* pointers()
    {
        m_pointers.clear();
        for (std::string& text : m_texts)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

void closeQuietly(int& fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The child and the descriptors to it: whatever way the call ends, the child is stopped and reaped.
class Child
{
public:
    ~Child() { stop(); }

    pid_t pid = -1;
    int output = -1;
    int errors = -1;

    // Ends the child: first as asked politely, so that it detaches from the server, then for good.
    void stop() noexcept
    {
        closeQuietly(output);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            QElapsedTimer waited;
            waited.start();
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (waited.elapsed() > kStopMilliseconds) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                ::usleep(20000);
            }
            pid = -1;
        }
        closeQuietly(errors);
    }

    // Waits for the child's end; its exit status, or -1 when a signal ended it.
    int wait() noexcept
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the child said on its standard error, as the client library words an error: lines after the first
    // begin with "-". The utility's own prefixes and its closing line go.
    QString errorText() const
    {
        QByteArray said;
        if (errors >= 0 && ::lseek(errors, 0, SEEK_SET) == 0) {
            char buffer[4096];
            ssize_t step = 0;
            while ((step = ::read(errors, buffer, sizeof buffer)) > 0 && said.size() < 65536)
                said.append(buffer, step);
        }
        QStringList lines;
        for (QString line : QString::fromLocal8Bit(said).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            line = line.trimmed();
            if (line.startsWith(QLatin1String("gbak: ERROR:")))
                line = line.mid(12).trimmed();
            else if (line.startsWith(QLatin1String("gbak:")))
                continue;
            if (!line.isEmpty())
                lines << line;
        }
        return lines.join(QStringLiteral("\n-"));
    }
};

}  // namespace

QString BackupUtility::find()
{
    return QStandardPaths::findExecutable(QStringLiteral("gbak"));
}

namespace {

std::string versionVariable(int serverVersion)
{
    return "FIREBIRD_VERSION=" + std::to_string(serverVersion) + ".0";
}

}  // namespace

int BackupUtility::majorVersion(const QString& program, int serverVersion)
{
    static std::mutex guard;
    static std::map<std::pair<QString, int>, int> known;
    const std::lock_guard<std::mutex> lock(guard);
    const auto key = std::make_pair(program, serverVersion);
    if (const auto found = known.find(key); found != known.end())
        return found->second;

    // "-z" prints the version first; without files the utility then ends with an error, which says nothing here.
    QProcess utility;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ISC_PASSWORD"));
    environment.insert(QStringLiteral("FIREBIRD_VERSION"), QStringLiteral("%1.0").arg(serverVersion));
    utility.setProcessEnvironment(environment);
    utility.setProcessChannelMode(QProcess::MergedChannels);
    utility.setStandardInputFile(QProcess::nullDevice());
    utility.start(program, {QStringLiteral("-z")});
    int version = 0;
    if (utility.waitForStarted(kVersionMilliseconds) && utility.waitForFinished(kVersionMilliseconds))
        version = Connection::majorVersionOf(QString::fromLocal8Bit(utility.readAll()));
    if (utility.state() != QProcess::NotRunning) {
        utility.kill();
        utility.waitForFinished(kStopMilliseconds);
    }
    known[key] = version;
    return version;
}

void BackupUtility::run(const QString& program, int serverVersion, const QString& connectionString,
                        const Credentials& credentials, CheckedFile& out, const QString& shownFile,
                        const std::function<void(qint64)>& received, const std::function<bool()>& cancelled)
{
    CStrings arguments;
    arguments.add(program.toStdString());
    arguments.add("-b");
    arguments.add(fbapi::clientString(connectionString));
    arguments.add("stdout");
    CStrings environment;
    for (char** variable = environ; variable && *variable; ++variable) {
        const std::string text(*variable);
        if (text.rfind("ISC_USER=", 0) != 0 && text.rfind("ISC_PASSWORD=", 0) != 0
            && text.rfind("FIREBIRD_VERSION=", 0) != 0)
            environment.add(text);
    }
    environment.add(versionVariable(serverVersion));
    environment.add("ISC_USER=" + fbapi::clientString(credentials.user));
    environment.add("ISC_PASSWORD=" + fbapi::clientString(credentials.password));
    char* const* argv = arguments.pointers();
    char* const* envp = environment.pointers();
    const std::string path = program.toStdString();

    Child child;
    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw AppError(QStringLiteral("Архивът не може да започне: %1").arg(qt_error_string(errno)));
    child.output = pipeEnds[0];
    int writeEnd = pipeEnds[1];
    child.errors = ::memfd_create("backup-utility-errors", MFD_CLOEXEC);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child.errors < 0 || input < 0) {
        const int error = errno;
        closeQuietly(writeEnd);
        if (input >= 0)
            ::close(input);
        throw AppError(QStringLiteral("Архивът не може да започне: %1").arg(qt_error_string(error)));
    }
    // Fewer, larger reads: the pipe holds a megabyte where the system allows it.
    ::fcntl(child.output, F_SETPIPE_SZ, static_cast<int>(kBlock));

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve: other threads of this process may hold locks.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(input, 0) < 0 || ::dup2(writeEnd, 1) < 0 || ::dup2(child.errors, 2) < 0)
            ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(input);
    closeQuietly(writeEnd);
    if (pid < 0)
        throw AppError(QStringLiteral("Архивът не може да започне: %1").arg(qt_error_string(forkError)));
    child.pid = pid;

    QByteArray block(kBlock, Qt::Uninitialized);
    qint64 total = 0;
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Once the utility has begun to send, a link that goes silent holds it for good: the I/O timeout ends the wait.
    QElapsedTimer sinceLastBytes;
    sinceLastBytes.start();
    for (;;) {
        if (cancelled && cancelled())
            throw BackupCancelled(shownFile);
        pollfd ready = {child.output, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kPollMilliseconds);
        if (polled < 0 && errno != EINTR)
            throw AppError(QStringLiteral("Архивът не може да се прочете: %1").arg(qt_error_string(errno)));
        if (polled <= 0) {
            // A server that takes the connection and never answers would hold the utility for good. Neither that nor
            // a link gone silent is the utility's own failure: the server's output would wait the same way, so the
            // run ends here instead of trying it.
            if (total == 0 && sinceStart.elapsed() > qint64{credentials.connectTimeout} * 1000)
                throw AppError(QStringLiteral("Сървърът не отговори в рамките на %1")
                                              .arg(counted(credentials.connectTimeout, QStringLiteral("секунда"),
                                                           QStringLiteral("секунди"))));
            if (total > 0 && sinceLastBytes.elapsed() > qint64{credentials.ioTimeout} * 1000)
                throw AppError(
                    LinkWatch::silenceTextFor(LinkWatch::serverOf(connectionString), credentials.ioTimeout));
            continue;
        }
        const ssize_t step = ::read(child.output, block.data(), static_cast<size_t>(block.size()));
        if (step < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw AppError(QStringLiteral("Архивът не може да се прочете: %1").arg(qt_error_string(errno)));
        }
        if (step == 0)
            break;
        out.write(QByteArray::fromRawData(block.constData(), step));
        total += step;
        sinceLastBytes.restart();
        if (received)
            received(total);
    }
    closeQuietly(child.output);
    const int exitStatus = child.wait();
    if (exitStatus != 0) {
        QString text = child.errorText();
        if (text.isEmpty())
            text = exitStatus == 127 ? QStringLiteral("%1 не може да се стартира").arg(program)
                                     : QStringLiteral("%1 завърши с код %2").arg(program).arg(exitStatus);
        throw BackupUtilityFailed(text);
    }
    // A cancel that came while the last block was awaited still counts: nobody has been told the file is there.
    if (cancelled && cancelled())
        throw BackupCancelled(shownFile);
}
