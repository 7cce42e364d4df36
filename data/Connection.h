#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace Firebird {
class IAttachment;
}

class Transaction;

// Who logs in to the database. The password is a setting (ISC_PASSWORD), never shown or written anywhere.
struct Credentials
{
    QString user;
    QString password;

    // ISC_USER and ISC_PASSWORD from the environment, "sysdba" and "masterkey" when unset.
    static Credentials fromEnvironment();
};

// A component that lives on a connection and must let go of its handles before the connection closes.
class ConnectionClient
{
public:
    virtual ~ConnectionClient() = default;
    virtual void connectionClosing() noexcept = 0;
};

// The one connection to a database (IBD). Owns the attachment; not copyable, lives on one thread.
class Connection
{
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setDatabaseName(const QString& name) { m_databaseName = name; }
    const QString& databaseName() const { return m_databaseName; }
    void setCredentials(const Credentials& credentials) { m_credentials = credentials; }
    // The dialect the client asks for; lowered to the database's own after attaching.
    void setClientDialect(int dialect) { m_clientDialect = dialect; }
    int sqlDialect() const { return m_sqlDialect; }

    std::function<void()> beforeConnect;
    std::function<void()> afterConnect;

    // Runs beforeConnect, attaches with charset WIN1251, then runs afterConnect. Throws DbError on failure.
    void open();
    // Ends the clients' work (each transaction by its default action), then detaches.
    void close();
    bool connected() const { return m_attachment != nullptr; }

    // The one call another thread may make while this connection works: the statement running now fails with the
    // server's "operation was cancelled", so that the work rolls back through its own error path. Does nothing when
    // not attached; the caller ends its calls before the connection closes.
    void cancelOperation() noexcept;

    // The attachment, or DbError::notOpen().
    Firebird::IAttachment* attachment() const;

    // Runs a statement without parameters or result rows in one round trip: the server prepares, executes and
    // frees it at once. Throws DbError.
    void executeImmediate(Transaction& transaction, const QString& sql);

    void addClient(ConnectionClient* client);
    void removeClient(ConnectionClient* client) noexcept;

    // Creates a WIN1251 dialect 3 database (tests and tools; the update never creates one).
    static void createDatabase(const QString& name, const Credentials& credentials, bool forcedWrites = true);
    // Drops the database; used by test fixtures.
    static void dropDatabase(const QString& name, const Credentials& credentials);

private:
    void releaseAttachment() noexcept;

    QString m_databaseName;
    Credentials m_credentials;
    int m_clientDialect = 3;
    int m_sqlDialect = 3;
    Firebird::IAttachment* m_attachment = nullptr;
    std::vector<ConnectionClient*> m_clients;
};
