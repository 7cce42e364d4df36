#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A Firebird server of the test's own on a free port of 127.0.0.1, with settings that the shared test server must
// not have (the wire in clear, for a relay that reads the requests). It runs this machine's server program from a
// root folder of its own: its own firebird.conf, databases.conf, lock folder and a copy of the security database
// (so the same login works), the rest linked to the installed one. Stopped by the destructor.
class PrivateServer
{
public:
    // Extra lines for firebird.conf.
    explicit PrivateServer(const QString& settings);
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // Whether it runs; when not, why (for a test to skip with).
    bool running() const { return m_whyNot.isEmpty(); }
    const QString& whyNot() const { return m_whyNot; }
    int port() const { return m_port; }
    // A folder the server can create databases in.
    QString databaseFolder() const;

private:
    void start(const QString& settings);

    QTemporaryDir m_root;
    QProcess m_server;
    int m_port = 0;
    QString m_whyNot;
};
