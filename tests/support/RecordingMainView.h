/*
 * Stores what the data module sets on the main window so a test can read it back: the caption,
 * four status panel texts, whether the menus are visible and the connected flag.
 */
#pragma once

#include "data/MainView.h"

#include <array>

// Keeps what the data module writes into the main window, for tests that run without the window.
class RecordingMainView : public MainView
{
public:
    QString caption() const override { return m_caption; }
    void setCaption(const QString& caption) override { m_caption = caption; }
    // Only panels 0 to 3 exist: at() throws std::out_of_range for any other index, a negative one
    // included, since the cast turns it into a huge size_t.
    void setStatusText(int panel, const QString& text) override { m_status.at(static_cast<size_t>(panel)) = text; }
    void setOperationMenusVisible(bool visible) override { m_menusVisible = visible; }
    bool connected2DB() const override { return m_connected; }
    void setConnected2DB(bool connected) override { m_connected = connected; }

    QString statusText(int panel) const { return m_status.at(static_cast<size_t>(panel)); }
    bool menusVisible() const { return m_menusVisible; }

private:
    QString m_caption = QStringLiteral("СЕЛВАРА Актуализация");
    std::array<QString, 4> m_status;
    bool m_menusVisible = true;
    bool m_connected = false;
};
