#pragma once

#include "data/Connection.h"
#include "data/Transaction.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

class QIODevice;
class Statement;

namespace Firebird {
class IStatement;
class IResultSet;
class ITransaction;
class IMessageMetadata;
}  // namespace Firebird

// One column of the statement's current row. Valid while the statement stays on that row.
class Field
{
public:
    Field(const Statement& statement, int index) : m_statement(&statement), m_index(index) {}

    QString name() const;
    // The SQL type code with the nullable bit cleared (448 VARYING, 496 LONG, 520 BLOB, ...).
    int type() const;
    int subType() const;
    int scale() const;
    bool isNull() const;

    QString asString() const;
    double asDouble() const;
    qint64 asInt64() const;
    QDateTime asDateTime() const;
    // The raw bytes: a blob's content, or the stored bytes of a text column.
    QByteArray asBytes() const;

private:
    const unsigned char* data() const;

    const Statement* m_statement;
    int m_index;
};

// A single statement on a connection and a transaction (IBSQL): named parameters, execution, current row.
// Owns its statement and cursor handles; blobs it writes or reads are opened and closed inside each call.
class Statement : public ConnectionClient
{
public:
    Statement(Connection& connection, Transaction& transaction);
    ~Statement() override;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Replacing the text closes the statement and drops its preparation.
    void setSql(const QString& sql);
    const QString& sql() const { return m_sql; }
    // With the check on (the default), ":NAME" markers outside quotes and comments become parameters.
    void setParamCheck(bool on) { m_paramCheck = on; }

    void prepare();
    bool prepared() const { return m_statement != nullptr; }
    const QStringList& parameterNames() const { return m_paramNames; }

    void setParamString(const QString& name, const QString& value);
    void setParamInt(const QString& name, qint64 value);
    void setParamNull(const QString& name);
    // Writes the whole rest of the device into a new blob of the statement's transaction.
    void setParamBlob(const QString& name, QIODevice& source);
    void setParamBlob(const QString& name, const QByteArray& bytes);

    // Executes; a query is left on its first row (or at its end when it has none).
    void execute();
    bool isQuery() const;
    bool eof() const { return m_eof; }
    void next();
    qint64 rowsAffected() const;

    int columnCount() const { return static_cast<int>(m_fields.size()); }
    Field field(int index) const;
    Field fieldByName(const QString& name) const;

    // Closes an open cursor; the preparation stays.
    void close();
    void unprepare();

    void connectionClosing() noexcept override;

    // Turns ":NAME" markers into "?" outside quotes and comments; names come back upper-cased, "" for a "?".
    static QString replaceParameterMarkers(const QString& sql, QStringList* names);

private:
    friend class Field;

    struct FieldInfo
    {
        QString name;
        unsigned type = 0;
        int subType = 0;
        int scale = 0;
        unsigned length = 0;
        unsigned charSet = 0;
        unsigned offset = 0;
        unsigned nullOffset = 0;
    };
    enum class ParamKind
    {
        Null,
        Text,
        Integer,
        Blob
    };
    struct ParamValue
    {
        ParamKind kind = ParamKind::Null;
        QByteArray text;
        qint64 integer = 0;
        unsigned char blobId[8] = {};
    };

    std::vector<int> paramIndexes(const QString& name);
    void writeBlob(ParamValue& value, QIODevice* source, const QByteArray* bytes);
    QByteArray readBlob(const unsigned char* blobId) const;
    bool fetch();
    void freeHandles() noexcept;

    Connection& m_connection;
    Transaction& m_transaction;
    QString m_sql;
    bool m_paramCheck = true;
    QStringList m_paramNames;
    std::vector<ParamValue> m_params;
    std::vector<FieldInfo> m_fields;
    std::vector<unsigned char> m_row;
    Firebird::IStatement* m_statement = nullptr;
    Firebird::IResultSet* m_cursor = nullptr;
    Firebird::ITransaction* m_cursorTransaction = nullptr;
    Firebird::IMessageMetadata* m_outputMetadata = nullptr;
    bool m_eof = true;
    bool m_hasRow = false;
};
