#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Firebird {
class IAttachment;
}

class LinkWatch;
class Transaction;

// The database file as the server that opened it names it: its machine and the file, an alias or a link resolved.
struct AttachedFile
{
    QString site;
    QString file;
};

// A parameter value that travels with a statement run at once (Connection::executeImmediate). Text and bytes go
// as VARCHAR, which the server converts to the parameter's own type, a blob included: bytes in OCTETS, so that no
// character set conversion touches them, text in WIN1251.
struct ImmediateValue
{
    enum class Kind
    {
        Text,
        Bytes,
        Integer
    };

    static ImmediateValue text(const QString& value);
    static ImmediateValue bytes(const QByteArray& value);
    static ImmediateValue integer(qint64 value);

    // The longest text or bytes that fit one VARCHAR; longer values need a blob of their own.
    static constexpr qsizetype kMaxLength = 32765;

    Kind kind = Kind::Integer;
    QByteArray data;
    qint64 number = 0;
};

// Who logs in to the database, and how long the attach waits for a server that does not answer. The password is
// a setting (ISC_PASSWORD), never shown or written anywhere.
struct Credentials
{
    static constexpr int kDefaultConnectTimeout = 15;
    // Two minutes: the tool's longest single request (a status read or an import statement on a large office) takes
    // about a second, and its backups hear from the server at least every few seconds; a busy server may be a
    // hundred times slower, a link that has gone silent is named after that.
    static constexpr int kDefaultIoTimeout = 120;

    QString user;
    QString password;
    // Seconds; a host that drops packets would otherwise keep the attach waiting for minutes.
    int connectTimeout = kDefaultConnectTimeout;
    // Seconds that a request to a server may go without a byte of answer before the link counts as silent and is cut.
    int ioTimeout = kDefaultIoTimeout;

    // ISC_USER, ISC_PASSWORD, SELVARA_CONNECT_TIMEOUT and SELVARA_IO_TIMEOUT from the environment; "sysdba",
    // "masterkey", 15 and 120 when unset (or, for the timeouts, not a positive number).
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
    // The database's own dialect, as read when attaching.
    int databaseDialect() const { return m_databaseDialect; }
    // The engine that serves the database, as read when attaching: "LI-V3.0.11.33703 Firebird 3.0" or the like.
    const QString& serverVersion() const { return m_serverVersion; }
    // Its major version (3, 4 …); 0 when it could not be read.
    int serverMajorVersion() const { return majorVersionOf(m_serverVersion); }
    // The database file's own identity on its machine, as read when attaching: the same for every path, alias or
    // port that reaches that file, another for another file; empty when the server does not tell.
    const QByteArray& fileId() const { return m_fileId; }
    // What the database took on disk when attached (allocatedBytes() then), from the same info request; 0 when the
    // server does not tell.
    qint64 attachedBytes() const { return m_attachedBytes; }
    // How long that info request took: one round trip with no work on the server.
    double infoSeconds() const { return m_infoSeconds; }

    // The major version in an engine or utility version text ("LI-V4.0.5.3140 Firebird 4.0" gives 4); 0 for none.
    static int majorVersionOf(const QString& version);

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

    // A stop asked for from any thread (Ctrl-C, the fleet's stop, a time limit): no further request leaves (each
    // fails as a cancelled one), and the statement under way is cancelled on the server. cutLink() then drops a
    // remote connection outright, so that a call that still waits ends at once and the server rolls back what is not
    // committed; during the login as well.
    void requestStop() noexcept;
    bool stopRequested() const { return m_stopRequested.load(); }
    void cutLink() noexcept;
    // Throws the cancelled DbError once a stop was asked for.
    void checkStop() const;
    // "Сървърът HOST:PORT не отговаря от N секунди" once the link was cut for silence; empty otherwise.
    QString silenceText() const;

    // Marks one call into the client library that waits for the server: a stop ends it, and the link watch names
    // the server silent when no byte of answer comes within the I/O timeout. `stoppable` calls fail at once after a
    // stop; rollbacks and the detach are let through.
    class Call
    {
    public:
        explicit Call(const Connection& connection, bool stoppable = true);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        const Connection& m_connection;
    };

    // The attachment, or DbError::notOpen().
    Firebird::IAttachment* attachment() const;

    // Throw DbError (DbError::notOpen() when not attached).
    // The server's own name of the attached file, as read when attaching (a round trip only where that failed).
    AttachedFile attachedFile() const;
    // What the database takes on disk now: its allocated pages times the page size. One round trip.
    qint64 allocatedBytes() const;

    // Runs a statement without parameters or result rows in one round trip: the server prepares, executes and
    // frees it at once. Throws DbError.
    void executeImmediate(Transaction& transaction, const QString& sql);
    // The same with "?" markers, one value for each in order; still one round trip. Throws DbError, and AppError
    // for a value longer than ImmediateValue::kMaxLength.
    void executeImmediate(Transaction& transaction, const QString& sql, const std::vector<ImmediateValue>& values);
    // The same for a statement that answers one row of one VARCHAR (or VARBINARY) column of at most
    // ImmediateValue::kMaxLength bytes, such as an EXECUTE BLOCK with one output: its bytes, empty for NULL. Still one
    // round trip.
    QByteArray executeImmediateReading(Transaction& transaction, const QString& sql,
                                       const std::vector<ImmediateValue>& values);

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
    int m_databaseDialect = 3;
    QString m_serverVersion;
    QByteArray m_fileId;
    qint64 m_attachedBytes = 0;
    std::optional<AttachedFile> m_attachedFile;
    double m_infoSeconds = 0;
    Firebird::IAttachment* m_attachment = nullptr;
    std::vector<ConnectionClient*> m_clients;
    std::atomic<bool> m_stopRequested{false};
    std::shared_ptr<LinkWatch> m_linkWatch;
};
