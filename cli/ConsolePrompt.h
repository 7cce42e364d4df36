#pragma once

#include "data/Prompt.h"

#include <QStringList>
#include <QTextStream>

// The terminal's message windows. Information, errors and questions go to stderr at once; the plain message window,
// which carries an operation's outcome, is kept for the command line to print where the outcome belongs (stdout
// after success, stderr after a failure, or inside a JSON result; whoever prints it escapes it with TerminalText). A
// carriage return is printed as a line break.
// Questions are answered by --yes, or read from the terminal with No as the default.
class ConsolePrompt : public Prompt
{
public:
    ConsolePrompt(QTextStream& err, QTextStream* in, bool assumeYes);

    void message(const QString& text) override;
    void info(const QString& text) override;
    void error(const QString& text) override;
    bool confirm(const QString& question) override;

    // The outcome texts shown since the last call, as the operations wrote them (one per line, lines broken by
    // carriage returns: TerminalText::escapedMessage shows them, forTerminal gives them line feeds), and forgets them.
    QString takeOutcome();

    static QString forTerminal(const QString& text);

private:
    QTextStream& m_err;
    QTextStream* m_in;
    bool m_assumeYes;
    QStringList m_outcome;
};
