/*
 * Checks readDataStatement, which recognises an insert, update-or-insert, update or delete and
 * returns its table and, for the plain form, its column, value, matching and set lists and its
 * condition, together with the quote-aware helpers used for that reading. readText flattens each
 * result into one line, so a whole case compares as one string.
 */
#include "update/DataStatement.h"

#include "support/TextHelpers.h"

#include <gtest/gtest.h>

namespace {

// One line per read: shape, table and, for a plain form, its parts with the list items joined by "|".
std::string readText(const QString& statementText)
{
    const std::optional<DataStatement> read = readDataStatement(statementText);
    if (!read)
        return "none";
    // Indexed by the Shape value, so the order must follow the enum's order.
    static const char* const shapes[] = {"insert", "update or insert", "update", "delete"};
    QString text = QString::fromLatin1(shapes[static_cast<int>(read->shape)]) + QLatin1Char(' ') + read->table;
    // A statement of a known shape that is not plain, such as one with a SELECT source or a table
    // alias, reports only its shape and table.
    if (!read->plain)
        return utf8(text + QStringLiteral(" (not plain)"));
    const QString bar = QStringLiteral("|");
    if (read->shape == DataStatement::Shape::Insert || read->shape == DataStatement::Shape::UpdateOrInsert) {
        text += QStringLiteral(" (") + read->columns.join(bar) + QStringLiteral(") values (") + read->values.join(bar)
                + QLatin1Char(')');
        if (read->matching)
            text += QStringLiteral(" matching (") + read->matching->join(bar) + QLatin1Char(')');
    }
    if (read->shape == DataStatement::Shape::Update)
        text += QStringLiteral(" set [") + read->setList + QLatin1Char(']');
    if (read->condition)
        text += QStringLiteral(" where [") + *read->condition + QLatin1Char(']');
    return utf8(text);
}

// Quoted text, doubled quotes and a MATCHING or WHERE inside a literal do not end a list; table
// names are upper-cased, quoted ones included; ORDERS is not read as OR; a keyword with letters
// appended, as in INSERTX, is not recognised.
TEST(DataStatement, ReadsTheListsAndConditionOutsideQuotes)
{
    const struct
    {
        const char* statement;
        const char* read;
    } cases[] = {
        {"UPDATE OR INSERT INTO models (ID, NAME) VALUES (1, 'a, b) MATCHING (c') MATCHING (ID)",
         "update or insert MODELS (ID|NAME) values (1|'a, b) MATCHING (c') matching (ID)"},
        {"update  or\r\ninsert into T(A,B)values(1,'it''s, here')matching(A, B)",
         "update or insert T (A|B) values (1|'it''s, here') matching (A|B)"},
        {"INSERT INTO T (A, B) VALUES (1, upper('x'))", "insert T (A|B) values (1|upper('x'))"},
        {"INSERT INTO T (A) SELECT 1 FROM RDB$DATABASE", "insert T (not plain)"},
        {"INSERT INTO \"Mixed\" (A) VALUES (1)", "insert \"MIXED\" (A) values (1)"},
        {"UPDATE T SET A = 'x WHERE y', B = 2 WHERE ID = 1 AND NR = 'WHERE'",
         "update T set [A = 'x WHERE y', B = 2] where [ID = 1 AND NR = 'WHERE']"},
        {"UPDATE T SET A = 1", "update T set [A = 1]"},
        {"UPDATE ORDERS SET A = 1 WHERE\r\nID = 2", "update ORDERS set [A = 1] where [ID = 2]"},
        {"UPDATE T A SET B = 1", "update T (not plain)"},
        {"DELETE FROM T WHERE ID = 1", "delete T where [ID = 1]"},
        {"DELETE FROM T", "delete T"},
        {"DELETE FROM T X WHERE X.ID = 1", "delete T (not plain)"},
        {"SELECT * FROM T", "none"},
        {"INSERTX INTO T (A) VALUES (1)", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(readText(QString::fromUtf8(c.statement)), c.read);
    }
}

TEST(DataStatement, SplitsAtTheSeparatorOutsideQuotes)
{
    // Items are trimmed, an empty item between two separators is kept, and a comma inside a
    // literal with a doubled quote does not split.
    EXPECT_EQ(utf8(splitOutsideQuotes(QStringLiteral(" 1 , 'a,''b' ,, x"), QLatin1Char(','))),
              utf8(QStringList{QStringLiteral("1"), QStringLiteral("'a,''b'"), QString(), QStringLiteral("x")}));
    EXPECT_EQ(utf8(splitOutsideQuotes(QString(), QLatin1Char(','))), utf8(QStringList{QString()}));
    // Searching from index 1, the parentheses at 3 and 11 sit inside literals, so 13 is the first
    // one outside.
    EXPECT_EQ(indexOutsideQuotes(QStringLiteral("('a)', 'b'')') x)"), QLatin1Char(')'), 1), 13);
    // An unterminated literal hides the rest of the text, giving -1.
    EXPECT_EQ(indexOutsideQuotes(QStringLiteral("('a)"), QLatin1Char(')'), 1), -1);
    // The WHERE at 15, right after a comma, is passed over and the lowercase where at 23 is found,
    // so the match ignores case.
    EXPECT_EQ(keywordOutsideQuotes(QStringLiteral("A = 'b where' ,WHERE x where"), QLatin1StringView("WHERE")), 23);
}

}  // namespace
