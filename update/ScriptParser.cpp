/*
 * Splits a script into statements one at a time and classifies each by its first words. Parser
 * state carries from call to call: the position, the line number and the terminator, which a SET
 * TERM statement changes for the statements after it, so next must be called in order. Between
 * statements, blanks, line comments and block comments are skipped; inside a statement, quoted
 * text and block comments hide the terminator. Each statement's line ends become CR LF, and
 * statementKind sorts it by at most five leading words.
 */
#include "update/ScriptParser.h"

#include "update/ScriptError.h"

#include <algorithm>
#include <initializer_list>

namespace {

// Five words are enough for every check below, which needs four at most, and enough to tell that
// SET SQL DIALECT 3 X has more than four; the bound also stops firstWords early.
constexpr qsizetype kMaxWords = 5;
// Each position of a statement may be compared with the whole terminator: a bound keeps splitting linear.
constexpr qsizetype kMaxTerminatorLength = 32;
// How much of an unclosed comment travels into the error; the error cuts it to its first line.
constexpr qsizetype kCommentExcerpt = 200;

bool isBlank(char16_t c)
{
    // Every code unit below 33 counts as blank: space, tab, line ends and other control
    // characters.
    return c < 33;
}

// SQL keywords are ASCII: a Unicode case fold would let look-alikes such as U+017F pass for "S".
bool isKeyword(const QString& word, const char* keyword)
{
    qsizetype i = 0;
    for (; keyword[i] != '\0'; ++i) {
        if (i >= word.size()) {
            return false;
        }
        char16_t c = word[i].unicode();
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (c != static_cast<unsigned char>(keyword[i])) {
            return false;
        }
    }
    return i == word.size();
}

bool isAnyKeyword(const QString& word, std::initializer_list<const char*> keywords)
{
    for (const char* keyword : keywords) {
        if (isKeyword(word, keyword)) {
            return true;
        }
    }
    return false;
}

bool isNumber(const QString& word)
{
    for (QChar c : word) {
        if (c.unicode() < u'0' || c.unicode() > u'9') {
            return false;
        }
    }
    return !word.isEmpty();
}

// Position after the quoted part that opens at start, or the text's end when the quote is never closed.
qsizetype endOfQuoted(const QChar* s, qsizetype n, qsizetype start, bool* closed)
{
    const QChar quote = s[start];
    for (qsizetype i = start + 1; i < n; ++i) {
        if (s[i] == quote) {
            if (i + 1 < n && s[i + 1] == quote) {
                ++i;
                continue;
            }
            *closed = true;
            return i + 1;
        }
    }
    *closed = false;
    return n;
}

// Words split at space, CR, LF and '='; a tab stays inside a word. A quoted part joins the word it
// starts or continues and ends that word at its closing quote, so 'a'b gives 'a' and b. An
// unclosed quote or block comment runs to the text's end.
QStringList firstWords(const QString& text)
{
    QStringList words;
    words.reserve(kMaxWords);
    const QChar* s = text.constData();
    const qsizetype n = text.size();
    qsizetype wordStart = -1;
    auto endWord = [&](qsizetype end) {
        if (wordStart >= 0) {
            words.append(text.mid(wordStart, end - wordStart));
            wordStart = -1;
        }
    };
    qsizetype i = 0;
    while (i < n && words.size() < kMaxWords) {
        const char16_t c = s[i].unicode();
        if (c == u' ' || c == u'\r' || c == u'\n' || c == u'=') {
            endWord(i);
            ++i;
        } else if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
            endWord(i);
            const qsizetype close = text.indexOf(QLatin1String("*/"), i + 2);
            i = close < 0 ? n : close + 2;
        } else if (c == u'\'' || c == u'"') {
            if (wordStart < 0) {
                wordStart = i;
            }
            bool closed = false;
            i = endOfQuoted(s, n, i, &closed);
            if (closed) {
                endWord(i);
            }
        } else {
            if (wordStart < 0) {
                wordStart = i;
            }
            ++i;
        }
    }
    // With five words already read, the word in progress is dropped so the list never passes
    // kMaxWords.
    if (words.size() < kMaxWords) {
        endWord(i);
    }
    return words;
}

// SET TERM needs exactly three words and a terminator within setTerminator's rules, so the later
// setTerminator call accepts it. SET STATISTICS INDEX is tested before the settings, so it is a
// Definition while SET STATISTICS ON is a RunnerSetting.
StatementKind kindOfSet(const QStringList& w)
{
    const qsizetype n = w.size();
    if (n < 2) {
        return StatementKind::Invalid;
    }
    if (isKeyword(w[1], "TERM")) {
        // A quoted word may span lines, but a terminator cannot.
        const bool usable =
            n == 3 && w[2].size() <= kMaxTerminatorLength && !w[2].contains(u'\r') && !w[2].contains(u'\n');
        return usable ? StatementKind::SetTerm : StatementKind::Invalid;
    }
    if (isKeyword(w[1], "SQL")) {
        return n == 4 && isKeyword(w[2], "DIALECT") && isNumber(w[3]) ? StatementKind::SetDialect
                                                                      : StatementKind::Invalid;
    }
    if (isKeyword(w[1], "GENERATOR") || (isKeyword(w[1], "STATISTICS") && n >= 3 && isKeyword(w[2], "INDEX"))) {
        return StatementKind::Definition;
    }
    if (isAnyKeyword(w[1], {"AUTODDL", "STATISTICS", "NAMES", "SAVEPOINTS"})) {
        return n == 3 ? StatementKind::RunnerSetting : StatementKind::Invalid;
    }
    if (isAnyKeyword(w[1], {"TRANSACTION", "PASSWORD", "SUBSCRIPTION"})) {
        return StatementKind::Other;
    }
    return StatementKind::Invalid;
}

// COMMIT and ROLLBACK take an optional WORK and then an optional RETAINING, nothing else.
StatementKind kindOfEnding(const QStringList& w, StatementKind plain, StatementKind retaining)
{
    // For example, COMMIT WORK RETAINING gives the retaining kind, while COMMIT RETAINING WORK
    // gives Invalid.
    qsizetype i = 1;
    if (i < w.size() && isKeyword(w[i], "WORK")) {
        ++i;
    }
    if (i == w.size()) {
        return plain;
    }
    if (i + 1 == w.size() && isKeyword(w[i], "RETAINING")) {
        return retaining;
    }
    return StatementKind::Invalid;
}

}  // namespace

// The words are handed back even for an Invalid statement. Only COMMIT, ROLLBACK, RECONNECT,
// SAVEPOINT and SHOW may stand alone; a lone UPDATE is Invalid.
StatementKind statementKind(const QString& statementText, QStringList* words)
{
    const QStringList w = firstWords(statementText);
    if (words) {
        *words = w;
    }
    if (w.isEmpty()) {
        return StatementKind::Invalid;
    }
    const QString& first = w[0];
    const qsizetype n = w.size();

    if (isKeyword(first, "COMMIT")) {
        return kindOfEnding(w, StatementKind::Commit, StatementKind::CommitRetaining);
    }
    if (isKeyword(first, "ROLLBACK")) {
        // ROLLBACK TO is caught before kindOfEnding, which would call it Invalid.
        if (n >= 2 && isKeyword(w[1], "TO")) {
            return StatementKind::Other;
        }
        return kindOfEnding(w, StatementKind::Rollback, StatementKind::RollbackRetaining);
    }
    if (isAnyKeyword(first, {"RECONNECT", "SAVEPOINT", "SHOW"})) {
        return StatementKind::Other;
    }
    if (n < 2) {
        return StatementKind::Invalid;
    }
    if (isAnyKeyword(first, {"INSERT", "UPDATE", "DELETE", "SELECT", "EXECUTE", "WITH", "TRUNCATE"})) {
        return StatementKind::Data;
    }
    if (isKeyword(first, "SET")) {
        return kindOfSet(w);
    }
    if (isKeyword(first, "CREATE")) {
        return isAnyKeyword(w[1], {"DATABASE", "SCHEMA"}) ? StatementKind::Other : StatementKind::Definition;
    }
    if (isKeyword(first, "DROP")) {
        return isKeyword(w[1], "DATABASE") ? StatementKind::Other : StatementKind::Definition;
    }
    if (isAnyKeyword(first, {"DECLARE", "ALTER", "GRANT", "REVOKE"})) {
        return StatementKind::Definition;
    }
    if (isAnyKeyword(first, {"CONNECT", "INPUT"})) {
        return StatementKind::Other;
    }
    if (isKeyword(first, "RELEASE") && isKeyword(w[1], "SAVEPOINT")) {
        return StatementKind::Other;
    }
    if (isKeyword(first, "BATCH") && isAnyKeyword(w[1], {"START", "EXECUTE"})) {
        return StatementKind::Other;
    }
    return StatementKind::Invalid;
}

ScriptParser::ScriptParser(const QString& script) : m_script(script), m_terminator(QStringLiteral(";"))
{
    // A script saved by an editor may open with a byte order mark; it is no part of the first statement.
    if (!m_script.isEmpty() && m_script.front() == QChar(0xFEFF)) {
        m_pos = 1;
    }
}

void ScriptParser::setTerminator(const QString& terminator)
{
    if (terminator.isEmpty() || terminator.size() > kMaxTerminatorLength || terminator.contains(u'\r')
        || terminator.contains(u'\n')) {
        throw AppError(QStringLiteral("Невалиден терминатор на оператори: \"%1\"").arg(terminator));
    }
    m_terminator = terminator;
}

std::optional<ScriptStatement> ScriptParser::next()
{
    for (;;) {
        // The loop repeats when a statement is empty after trimming, as with each terminator of
        // ";;".
        skipBetweenStatements();
        if (m_pos >= m_script.size()) {
            return std::nullopt;
        }
        const qsizetype start = m_pos;
        const int line = m_line;
        qsizetype end = scanStatement();
        // Blanks before the terminator, line ends among them, are trimmed; leading ones were
        // skipped already.
        while (end > start && isBlank(m_script[end - 1].unicode())) {
            --end;
        }
        if (end == start) {
            continue;
        }
        ScriptStatement statement;
        statement.text = normalisedSlice(start, end);
        statement.line = line;
        // The offsets refer to the script as given, while text has its line ends normalised and
        // may differ in length.
        statement.startOffset = start;
        statement.endOffset = end;
        statement.kind = statementKind(statement.text, &statement.words);
        if (statement.kind == StatementKind::SetTerm) {
            // A quoted terminator keeps its quotes, as firstWords gives it. The new terminator
            // applies from the next statement, since this one has already been scanned.
            setTerminator(statement.words[2]);
        }
        return statement;
    }
}

void ScriptParser::stepLineEnd()
{
    // A CR LF pair counts as one line, and a lone CR or LF as one each.
    const bool pair = m_script[m_pos] == u'\r' && m_pos + 1 < m_script.size() && m_script[m_pos + 1] == u'\n';
    m_pos += pair ? 2 : 1;
    ++m_line;
}

void ScriptParser::skipBetweenStatements()
{
    const QChar* s = m_script.constData();
    const qsizetype n = m_script.size();
    while (m_pos < n) {
        const char16_t c = s[m_pos].unicode();
        const char16_t following = m_pos + 1 < n ? s[m_pos + 1].unicode() : u'\0';
        if (c == u'\r' || c == u'\n') {
            stepLineEnd();
        } else if (isBlank(c)) {
            ++m_pos;
        } else if (c == u'/' && following == u'*') {
            const qsizetype open = m_pos;
            const int line = m_line;
            m_pos += 2;
            if (!skipBlockComment()) {
                // The error names the line where the comment opened and carries up to 200
                // characters, which beginningOf cuts to the first line.
                throw ScriptError::unclosedComment(line, m_script.mid(open, kCommentExcerpt));
            }
        } else if (c == u'-' && following == u'-') {
            while (m_pos < n && s[m_pos] != u'\r' && s[m_pos] != u'\n') {
                ++m_pos;
            }
        } else {
            return;
        }
    }
}

bool ScriptParser::skipBlockComment()
{
    const QChar* s = m_script.constData();
    const qsizetype n = m_script.size();
    while (m_pos < n) {
        const char16_t c = s[m_pos].unicode();
        if (c == u'*' && m_pos + 1 < n && s[m_pos + 1] == u'/') {
            m_pos += 2;
            return true;
        }
        if (c == u'\r' || c == u'\n') {
            stepLineEnd();
        } else {
            ++m_pos;
        }
    }
    // Reached at the script's end with m_pos there; the caller decides whether that is an error.
    return false;
}

// An unclosed quote runs to the script's end, taking the rest of the script into the statement.
void ScriptParser::skipQuoted(char16_t quote)
{
    const QChar* s = m_script.constData();
    const qsizetype n = m_script.size();
    ++m_pos;
    while (m_pos < n) {
        const char16_t c = s[m_pos].unicode();
        if (c == quote) {
            if (m_pos + 1 < n && s[m_pos + 1] == quote) {
                m_pos += 2;
                continue;
            }
            ++m_pos;
            return;
        }
        if (c == u'\r' || c == u'\n') {
            stepLineEnd();
        } else {
            ++m_pos;
        }
    }
}

// Moves past the statement and its terminator; returns where the statement's text ends (before the terminator).
qsizetype ScriptParser::scanStatement()
{
    const QChar* s = m_script.constData();
    const qsizetype n = m_script.size();
    const QChar* terminator = m_terminator.constData();
    const qsizetype terminatorLength = m_terminator.size();
    while (m_pos < n) {
        const char16_t c = s[m_pos].unicode();
        // The first character is compared before the whole terminator. The terminator is tested
        // before quotes, so it ends a statement wherever it stands outside quoted text and block
        // comments, text after -- included.
        if (c == terminator[0].unicode() && n - m_pos >= terminatorLength
            && std::equal(terminator, terminator + terminatorLength, s + m_pos)) {
            const qsizetype end = m_pos;
            m_pos += terminatorLength;
            return end;
        }
        if (c == u'\r' || c == u'\n') {
            stepLineEnd();
        } else if (c == u'\'' || c == u'"') {
            skipQuoted(c);
        } else if (c == u'/' && m_pos + 1 < n && s[m_pos + 1] == u'*') {
            m_pos += 2;
            // Inside a statement, an unclosed block comment raises no error and runs to the
            // script's end.
            skipBlockComment();
        } else {
            ++m_pos;
        }
    }
    // A last statement without a terminator ends at the script's end.
    return n;
}

// Every line end comes out as CR LF: a, LF, b becomes a, CR LF, b; a, CR, b becomes a, CR LF, b;
// and an existing CR LF is copied as it is.
QString ScriptParser::normalisedSlice(qsizetype start, qsizetype end) const
{
    const QChar* s = m_script.constData();
    QString text;
    text.reserve(end - start + 16);
    qsizetype runStart = start;
    for (qsizetype i = start; i < end; ++i) {
        const char16_t c = s[i].unicode();
        if (c == u'\r') {
            if (i + 1 < end && s[i + 1] == u'\n') {
                ++i;
                continue;
            }
            text.append(s + runStart, i + 1 - runStart);
            text.append(u'\n');
            runStart = i + 1;
        } else if (c == u'\n') {
            text.append(s + runStart, i - runStart);
            text.append(QLatin1String("\r\n"));
            runStart = i + 1;
        }
    }
    text.append(s + runStart, end - runStart);
    return text;
}
