/*
 * Runs a private server process in a temporary root. The root links to the installed tree except
 * for the settings files and intl, which are written or copied instead, and holds a copy of the
 * security database. It gets a firebird.conf naming a free loopback port and the caller's extra
 * settings. The process starts with FIREBIRD pointing at the root and counts as ready once that
 * port accepts a connection. The constructor turns any exception into m_whyNot and kills a process
 * left half started; the destructor terminates it and kills it if it will not stop.
 */
#include "support/PrivateServer.h"

#include "data/FbApi.h"
#include "support/Loopback.h"

#include <firebird/Interface.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <unistd.h>

namespace {

QString configuredDirectory(unsigned code)
{
    // Asks the client library's configuration for the directory with this code.
    return QString::fromLocal8Bit(fbapi::master()->getConfigManager()->getDirectory(code));
}

// A port nobody listens on now; the server binds it a moment later.
int freePort()
{
    int port = 0;
    // Throws when it cannot listen; the constructor catches that with the rest.
    const int listener = listenOnLoopback(port);
    ::close(listener);
    return port;
}

}  // namespace

PrivateServer::PrivateServer(const QString& settings)
{
    try {
        // Failures do not escape the constructor; the reason stays in m_whyNot for the test to
        // report.
        start(settings);
    } catch (const std::exception& e) {
        m_whyNot = QString::fromLocal8Bit(e.what());
    }
    if (!running() && m_server.state() != QProcess::NotRunning) {
        // A process that was launched but failed a later step is stopped here, so it does not
        // outlive the object.
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

PrivateServer::~PrivateServer()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    // Terminate first to let the server close its files; kill only if it has not ended after 10 s.
    m_server.terminate();
    if (!m_server.waitForFinished(10000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

QString PrivateServer::databaseFolder() const
{
    return m_root.filePath(QStringLiteral("data"));
}

void PrivateServer::start(const QString& settings)
{
    if (!m_root.isValid())
        throw std::runtime_error("no temporary folder");
    // A Firebird 3 server. Where the client library is of another version (Debian 13), the version 3 tree beside it
    // has the server program; /usr/sbin/firebird there is a wrapper that picks a version and sets FIREBIRD itself.
    const QDir version3(QStringLiteral(SELVARA_FIREBIRD_TREES "/3.0"));
    // The choice of tree decides below where the server program and the security database are
    // looked for.
    const bool ownTree = version3.exists(QStringLiteral("bin/firebird"));
    const QDir installed(ownTree ? version3.path()
                                 : QString::fromLocal8Bit(fbapi::master()->getConfigManager()->getRootDirectory()));
    const QDir root(m_root.path());
    const QStringList own{QStringLiteral("firebird.conf"), QStringLiteral("databases.conf"), QStringLiteral("intl")};
    // Everything else in the installed root is linked, so the server finds its modules as if it
    // ran from there.
    for (const QString& entry : installed.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (!own.contains(entry))
            QFile::link(installed.filePath(entry), root.filePath(entry));
    }
    // The character sets' module is named from the root, and the server refuses one that resolves to a file outside
    // it: a copy, not a link.
    const QDir installedIntl(installed.filePath(QStringLiteral("intl")));
    root.mkpath(QStringLiteral("intl"));
    for (const QString& entry : installedIntl.entryList(QDir::Files)) {
        if (!QFile::copy(installedIntl.filePath(entry), root.filePath(QStringLiteral("intl/") + entry)))
            throw std::runtime_error("cannot copy " + installedIntl.filePath(entry).toStdString());
    }
    root.mkpath(QStringLiteral("lock"));
    root.mkpath(QStringLiteral("data"));

    const QString security = root.filePath(QStringLiteral("security3.fdb"));
    const QString installedSecurity =
        ownTree ? QStringLiteral("/var/lib/firebird/3.0/system/security3.fdb")
                : configuredDirectory(Firebird::IConfigManager::DIR_SECDB) + QStringLiteral("/security3.fdb");
    if (!QFile::copy(installedSecurity, security))
        throw std::runtime_error("the security database " + installedSecurity.toStdString()
                                 + " cannot be copied (run the tests as root or in the firebird group)");
    // Owner-only, so the copy does not keep the installed file's group access.
    QFile::setPermissions(security, QFile::ReadOwner | QFile::WriteOwner);

    // Picked before firebird.conf is written, since RemoteServicePort names it.
    m_port = freePort();
    QFile conf(root.filePath(QStringLiteral("firebird.conf")));
    QFile databases(root.filePath(QStringLiteral("databases.conf")));
    if (!conf.open(QIODevice::WriteOnly) || !databases.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the private server's settings");
    // The multi-argument arg fills %2 with the security path and %3 with the caller's settings. A
    // setting such as WireCrypt = Disabled thus comes after the three fixed lines.
    conf.write(QStringLiteral("RemoteServicePort = %1\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %2\n%3\n")
                   .arg(m_port)
                   .arg(security, settings)
                   .toLocal8Bit());
    // Maps the alias security.db to the private copy.
    databases.write(QStringLiteral("security.db = %1\n").arg(security).toLocal8Bit());
    conf.close();
    databases.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // FIREBIRD makes the server read this root's firebird.conf; FIREBIRD_LOCK keeps its lock files
    // away from an installed server's.
    environment.insert(QStringLiteral("FIREBIRD"), root.path());
    environment.insert(QStringLiteral("FIREBIRD_LOCK"), root.filePath(QStringLiteral("lock")));
    m_server.setProcessEnvironment(environment);
    m_server.setWorkingDirectory(root.path());
    m_server.setStandardOutputFile(root.filePath(QStringLiteral("server.log")));
    // Both streams go to one log, the second appended after the first.
    m_server.setStandardErrorFile(root.filePath(QStringLiteral("server.log")), QIODevice::Append);
    m_server.start(ownTree ? version3.filePath(QStringLiteral("bin/firebird"))
                           : configuredDirectory(Firebird::IConfigManager::DIR_SBIN) + QStringLiteral("/firebird"),
                   {});
    if (!m_server.waitForStarted(10000))
        throw std::runtime_error("the server program does not start: " + m_server.errorString().toStdString());
    // Up to 200 probes 50 ms apart, about 10 s; it stops early if the process has exited.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int probe = connectToLoopback(m_port);
        if (probe >= 0) {
            ::close(probe);
            return;
        }
        if (m_server.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    throw std::runtime_error("the private server does not listen on 127.0.0.1:" + std::to_string(m_port));
}
