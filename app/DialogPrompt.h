#pragma once

#include "data/Prompt.h"

class QWidget;

// The window's message windows: modal, centred on the screen, captioned with the application title.
class DialogPrompt : public Prompt
{
public:
    void message(const QString& text) override;
    void info(const QString& text) override;
    void error(const QString& text) override;
    bool confirm(const QString& question) override;

    // Our texts break lines with a carriage return alone; Qt's labels break at line feeds.
    static QString forDisplay(const QString& text);
};
