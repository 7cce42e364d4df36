#pragma once

#include "data/Statement.h"

#include <QString>

#include <optional>
#include <vector>

// A buffered, scrollable read-only dataset (IBQ): open() runs the select and keeps every row as text.
class Dataset
{
public:
    Dataset(Connection& connection, Transaction& transaction);

    void setSelectText(const QString& sql);
    const QString& selectText() const { return m_sql; }

    // Starts the transaction when it is not active, like every component that needs it.
    void open();
    void close();
    bool active() const { return m_active; }

    int recordCount() const { return static_cast<int>(m_rows.size()); }
    bool eof() const { return m_current >= m_rows.size(); }
    void first() { m_current = 0; }
    void next();

    // The value of the current row as text; std::nullopt for NULL. Throws when the column is unknown.
    std::optional<QString> value(const QString& column) const;
    // The plain text of the value; empty for NULL or when there is no current row.
    QString text(const QString& column) const;

private:
    int columnIndex(const QString& column) const;

    Transaction& m_transaction;
    Statement m_statement;
    QString m_sql;
    bool m_active = false;
    QStringList m_columns;
    std::vector<std::vector<std::optional<QString>>> m_rows;
    size_t m_current = 0;
};
