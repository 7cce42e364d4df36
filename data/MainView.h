#pragma once

#include <QString>

// What the data module writes into the main window after connecting; the window (or the command line) implements it.
class MainView
{
public:
    virtual ~MainView() = default;
    virtual QString caption() const = 0;
    virtual void setCaption(const QString& caption) = 0;
    virtual void setStatusText(int panel, const QString& text) = 0;
    // "Обработки" and "Списъци": shown after connecting, hidden when the connection fails at start.
    virtual void setOperationMenusVisible(bool visible) = 0;
    virtual bool connected2DB() const = 0;
    virtual void setConnected2DB(bool connected) = 0;
};
