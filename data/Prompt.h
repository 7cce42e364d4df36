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
