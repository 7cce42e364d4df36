#pragma once

#include "data/AppError.h"

#include <QString>

struct ScriptStatement;

// A failure of a script at a known place: the message the user reads, plus the line where the statement (or the
// comment) begins and its beginning, which a front end may offer as details.
class ScriptError : public AppError
{
public:
    ScriptError(const QString& message, int line, const QString& statementStart);

    int line() const { return m_line; }
    QString statementStart() const { return m_statementStart; }

    // "Непознат оператор на ред N: <beginning>" for a statement of the invalid kind.
    static ScriptError unknownStatement(const ScriptStatement& statement);
    // "Неподдържан оператор на ред N: <beginning>" for a statement the runner does not carry out.
    static ScriptError unsupportedStatement(const ScriptStatement& statement);
    // "Незатворен коментар на ред N: <beginning>" for a /* never closed where a statement would begin.
    static ScriptError unclosedComment(int line, const QString& commentText);
    // "Недопустим SQL диалект на ред N: <beginning> (базата приема <allowed>)" for SET SQL DIALECT.
    static ScriptError refusedDialect(const ScriptStatement& statement, const QString& allowed);

    // The first line of a text, cut to 60 characters with "..." when longer.
    static QString beginningOf(const QString& text);

private:
    int m_line;
    QString m_statementStart;
};
