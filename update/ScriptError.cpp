/*
 * Builds script errors that name a place: each factory formats its message through placed, and
 * beginningOf cuts the statement text that is shown.
 */
#include "update/ScriptError.h"

#include "update/ScriptParser.h"

namespace {

constexpr qsizetype kBeginningLength = 60;

ScriptError placed(const QString& what, int line, const QString& text)
{
    const QString beginning = ScriptError::beginningOf(text);
    // The error keeps the cut beginning, not the whole text, as its statementStart.
    return ScriptError(QStringLiteral("%1 на ред %2: %3").arg(what).arg(line).arg(beginning), line, beginning);
}

}  // namespace

ScriptError::ScriptError(const QString& message, int line, const QString& statementStart)
    : AppError(message), m_line(line), m_statementStart(statementStart)
{}

ScriptError ScriptError::unknownStatement(const ScriptStatement& statement)
{
    return placed(QStringLiteral("Непознат оператор"), statement.line, statement.text);
}

ScriptError ScriptError::unsupportedStatement(const ScriptStatement& statement)
{
    return placed(QStringLiteral("Неподдържан оператор"), statement.line, statement.text);
}

ScriptError ScriptError::unclosedComment(int line, const QString& commentText)
{
    return placed(QStringLiteral("Незатворен коментар"), line, commentText);
}

ScriptError ScriptError::refusedDialect(const ScriptStatement& statement, const QString& allowed)
{
    const ScriptError error = placed(QStringLiteral("Недопустим SQL диалект"), statement.line, statement.text);
    // The placed error is rebuilt with the allowed dialects appended, keeping its line and
    // beginning.
    return ScriptError(QStringLiteral("%1 (базата приема %2)").arg(error.text(), allowed), error.line(),
                       error.statementStart());
}

QString ScriptError::beginningOf(const QString& text)
{
    qsizetype length = 0;
    // The loop stops at the first line end or at 61 characters: a 100-character line gives 60
    // characters plus "...", while a 60-character line is returned whole.
    while (length < text.size() && length <= kBeginningLength && text[length] != u'\r' && text[length] != u'\n') {
        ++length;
    }
    if (length <= kBeginningLength) {
        return text.left(length);
    }
    // Never leave half of a surrogate pair at the cut.
    const qsizetype cut = text[kBeginningLength - 1].isHighSurrogate() ? kBeginningLength - 1 : kBeginningLength;
    // When the 60th character is a high surrogate, 59 characters are kept before "...".
    return text.left(cut) + QStringLiteral("...");
}
