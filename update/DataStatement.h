#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Reads the plain forms of a script's INSERT, UPDATE OR INSERT, UPDATE and DELETE statements for the checks made
// before a run: the table, the lists as written and the WHERE condition. The server still decides what they mean.
struct DataStatement
{
    enum class Shape
    {
        Insert,
        UpdateOrInsert,
        Update,
        Delete
    };

    Shape shape = Shape::Insert;
    QString table;  // upper-cased; a quoted name keeps its quotes
    // Whether what follows the table has the shape's plain form below; when not, only the shape and table are known.
    bool plain = false;
    // INSERT, UPDATE OR INSERT: "(columns) VALUES (values) [MATCHING (matching)]", the items trimmed.
    QStringList columns;
    QStringList values;
    std::optional<QStringList> matching;
    // UPDATE: "SET setList [WHERE condition]", both trimmed; the WHERE is the first one outside quotes.
    QString setList;
    // UPDATE, DELETE: the text after WHERE. A DELETE reads as plain with or without one.
    std::optional<QString> condition;
};

std::optional<DataStatement> readDataStatement(const QString& statementText);

// Splits at the separator outside single quotes (a doubled quote stays inside); the parts keep their quotes and are
// trimmed. An empty text gives one empty part.
QStringList splitOutsideQuotes(const QString& text, QChar separator);
// Where the character first stands outside single quotes at or after from, or -1; from must be outside quotes.
qsizetype indexOutsideQuotes(const QString& text, QChar c, qsizetype from = 0);
// Where the keyword first stands outside single quotes as a word between blanks (or the text's ends), ASCII case
// ignored, or -1.
qsizetype keywordOutsideQuotes(const QString& text, QLatin1StringView keyword);
// One "column = value" item: the column upper-cased and both trimmed; the column is empty when no "=" follows it.
std::pair<QString, QString> splitAssignment(const QString& item);
