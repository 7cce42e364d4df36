#pragma once

#include <QString>

// How the core talks to the user: the window shows message windows, the command line writes to the terminal.
class Prompt
{
public:
    virtual ~Prompt() = default;
    virtual void message(const QString& text) = 0;  // the plain message window
    virtual void info(const QString& text) = 0;
    virtual void error(const QString& text) = 0;
    virtual bool confirm(const QString& question) = 0;  // warning, Yes/No, No by default
};

// The failure text of a menu command: "НЕУСПЕШНО изпълнение", a carriage return alone, and the error's message.
inline QString commandFailureText(const QString& message)
{
    return QStringLiteral("НЕУСПЕШНО изпълнение\r") + message;
}

// Our texts break lines with a carriage return alone; terminals and Qt's labels break at line feeds.
inline QString withLineFeeds(const QString& text)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}
