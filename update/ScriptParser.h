#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the script runner does with a statement, decided by its first words (statementKind below).
enum class StatementKind
{
    Data,               // INSERT, UPDATE, DELETE, SELECT, EXECUTE, WITH, TRUNCATE with a second word
    Commit,             // COMMIT, COMMIT WORK
    CommitRetaining,    // COMMIT RETAINING, COMMIT WORK RETAINING
    Rollback,           // ROLLBACK, ROLLBACK WORK
    RollbackRetaining,  // ROLLBACK RETAINING, ROLLBACK WORK RETAINING
    SetTerm,            // SET TERM x, x at most 32 characters; the parser switches to x itself
    SetDialect,         // SET SQL DIALECT n, n digits only
    RunnerSetting,      // SET AUTODDL / STATISTICS / NAMES / SAVEPOINTS and exactly one more word
    Definition,         // DECLARE, CREATE, ALTER, GRANT, REVOKE, DROP, SET GENERATOR, SET STATISTICS INDEX
    Other,              // connections, databases, input files, savepoints, batches, SET TRANSACTION, SHOW ...
    Invalid,  // anything else, and one-word statements other than COMMIT, ROLLBACK, RECONNECT, SAVEPOINT, SHOW
};

// One statement of a script as the parser hands it out.
struct ScriptStatement
{
    // From the statement's first character to its last non-blank one before the terminator, inner comments and
    // "--" text kept; every line end (CR LF, lone CR, lone LF) written as CR LF.
    QString text;
    int line = 0;  // 1-based line of the statement's first character
    // The statement's text lies at [startOffset, endOffset) of the script given to the parser (UTF-16 units).
    qsizetype startOffset = 0;
    qsizetype endOffset = 0;
    StatementKind kind = StatementKind::Invalid;
    QStringList words;  // up to the first five words, spelt as in the script
};

// Splits a script into statements, one at a time, in linear time.
//
// - Lines end at CR LF, lone CR or lone LF.
// - A statement ends at the terminator (";" at first) found outside '...' (a doubled quote stays inside),
//   "..." and /* */. What follows the terminator on the same line begins the next statement.
// - Between statements, characters below 33, /* */ comments and "--" up to the line end are skipped; empty
//   statements are passed over. Inside a statement "--" is ordinary text: quotes and terminators behind it count.
// - A statement that the script ends without a terminator is the last one. An unterminated quote or inner
//   comment therefore makes the rest of the script one statement, which the server then rejects.
// - A SET TERM statement switches the terminator as the parser hands it out; the runner only passes it over.
// - An unclosed /* where a statement would begin throws ScriptError naming its line; the parser is then at the
//   end and next() returns std::nullopt.
class ScriptParser
{
public:
    explicit ScriptParser(const QString& script);

    // The next non-empty statement, or std::nullopt at the end of the script.
    std::optional<ScriptStatement> next();

    // Throws AppError for an empty terminator, one longer than 32 characters or one holding a line end.
    void setTerminator(const QString& terminator);
    QString terminator() const { return m_terminator; }

private:
    void skipBetweenStatements();
    qsizetype scanStatement();
    bool skipBlockComment();
    void skipQuoted(char16_t quote);
    void stepLineEnd();
    QString normalisedSlice(qsizetype start, qsizetype end) const;

    QString m_script;
    QString m_terminator;
    qsizetype m_pos = 0;
    int m_line = 1;
};

// The kind of a statement text by its first words. Words are cut at spaces and line ends outside quotes and
// comments; a tab does not cut ("UPDATE<tab>T" is one word). A closing quote ends a word and belongs to it; "=" and
// a /* */ comment end a word and belong to none. Keywords compare ASCII-case-insensitively; a longer form wins
// over its prefix (CREATE DATABASE is Other, SET STATISTICS INDEX is Definition even with nothing after INDEX).
// ROLLBACK TO ... is Other (a savepoint form); any other word after COMMIT or ROLLBACK makes it Invalid.
// words, when given, receives up to the first five words.
StatementKind statementKind(const QString& statementText, QStringList* words = nullptr);
