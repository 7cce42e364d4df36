#pragma once

#include "data/Prompt.h"

#include <QTextStream>

// The terminal's message windows: every text goes to stderr, a carriage return printed as a line break.
// Questions are answered by --yes, or read from the terminal with No as the default.
class ConsolePrompt : public Prompt
{
public:
    ConsolePrompt(QTextStream& err, QTextStream* in, bool assumeYes);

    void message(const QString& text) override;
    void info(const QString& text) override;
    void error(const QString& text) override;
    bool confirm(const QString& question) override;

    static QString forTerminal(const QString& text);

private:
    QTextStream& m_err;
    QTextStream* m_in;
    bool m_assumeYes;
};
