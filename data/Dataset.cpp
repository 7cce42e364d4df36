/*
 * Runs a select once and copies every row's values as text into memory, so rows can be walked and
 * read by column name after the statement has closed. open() and setSelectText() both drop earlier
 * rows first; value() and text() read the row under the cursor.
 */
#include "data/Dataset.h"

#include "data/DbError.h"

Dataset::Dataset(Connection& connection, Transaction& transaction)
    : m_transaction(transaction), m_statement(connection, transaction)
{}

void Dataset::setSelectText(const QString& sql)
{
    close();
    m_sql = sql;
}

void Dataset::open()
{
    close();
    // An already active transaction is reused, not restarted.
    if (!m_transaction.active())
        m_transaction.start();
    m_statement.setSql(m_sql);
    m_statement.execute();
    // Column names are kept before the rows; columnIndex() matches against them.
    for (int i = 0; i < m_statement.columnCount(); ++i)
        m_columns << m_statement.field(i).name();
    while (!m_statement.eof()) {
        std::vector<std::optional<QString>> row;
        for (int i = 0; i < m_statement.columnCount(); ++i) {
            const Field field = m_statement.field(i);
            // NULL is stored as nullopt, so it stays distinct from an empty string.
            row.push_back(field.isNull() ? std::nullopt : std::optional<QString>(field.asString()));
        }
        m_rows.push_back(std::move(row));
        m_statement.next();
    }
    // Once every row is buffered the statement is no longer needed; the rows stay readable.
    m_statement.close();
    m_current = 0;
    m_active = true;
}

void Dataset::close()
{
    m_statement.close();
    m_active = false;
    m_columns.clear();
    m_rows.clear();
    m_current = 0;
}

void Dataset::next()
{
    // The cursor stops at the row count, so eof() stays true past the end, and next() on an empty
    // set does nothing.
    if (m_current < m_rows.size())
        ++m_current;
}

int Dataset::columnIndex(const QString& column) const
{
    for (int i = 0; i < m_columns.size(); ++i) {
        if (m_columns.at(i).compare(column, Qt::CaseInsensitive) == 0)
            return i;
    }
    // Matching ignores case, and with duplicate names the first column wins.
    throw DbError(QStringLiteral("Field \"%1\" not found").arg(column));
}

std::optional<QString> Dataset::value(const QString& column) const
{
    const int index = columnIndex(column);
    // The column is looked up before the end check, so an unknown name throws even past the last
    // row.
    if (eof())
        return std::nullopt;
    return m_rows[m_current][static_cast<size_t>(index)];
}

QString Dataset::text(const QString& column) const
{
    return value(column).value_or(QString());
}
