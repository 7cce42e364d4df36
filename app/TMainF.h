#pragma once

#include "data/MainView.h"

#include <QMainWindow>
#include <QStringList>

#include <array>
#include <memory>

class QAction;
class QFontMetrics;
class QLabel;
class QMenu;
class QStatusBar;
class Prompt;

// The program's one window: the menu of operations, logo, version label, four-panel status bar, and the
// three hidden holders of the embedded data. Created once at start; reachable as MainF.
class TMainF : public QMainWindow, public MainView
{
    Q_OBJECT

public:
    explicit TMainF(QWidget* parent = nullptr);
    ~TMainF() override;

    // Menu: N8 "Обработки" (N1), N4 "Списъци" (N30, N31), N2 "&Изход".
    QMenu* N8 = nullptr;
    QAction* N1 = nullptr;
    QMenu* N4 = nullptr;
    QAction* N30 = nullptr;
    QAction* N31 = nullptr;
    QAction* N2 = nullptr;
    QLabel* Version = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QStatusBar* Status = nullptr;

    // The hidden holders, read from the built-in form at creation; never shown or edited.
    QStringList aMemo;
    QStringList mModels;
    QStringList mSad;

    bool bFirst = false;
    bool bConnected2DB = false;

    void FormCreate();
    void FormResize();
    void FormActivate();
    void N2Click();
    void N20181Click();
    void N30Click();
    void N31Click();

    static bool CanWriteToFolder(const QString& folder);
    // The label's text: maker line, a carriage return, "Версия: " and the version.
    static QString versionText(const QString& fileVersion);
    // Where the logo goes and how wide a status panel is, from the window's outer and client sizes.
    static QPoint logoPosition(const QSize& outerSize, const QSize& panelSize);
    static int statusPanelWidth(int clientWidth);
    static QString developmentProjectFileName();

    // The start-up's failed connection: "Not Connected to DB" in panel 2 and only "&Изход" left in the menu.
    void showNotConnected();
    QString statusText(int panel) const;
    int statusPanelWidthNow(int panel) const;
    // What a panel shows: panel 1 elides a text wider than itself in the middle with "…".
    QString shownStatusText(int panel) const;
    static QString elidedPanelText(const QFontMetrics& metrics, const QString& text, int width);
    const QString& versionLabelText() const { return m_versionText; }

    // Message windows go through this; tests put a scripted prompt in its place.
    void setPrompt(Prompt* prompt);
    Prompt& prompt();

    // MainView
    QString caption() const override;
    void setCaption(const QString& caption) override;
    void setStatusText(int panel, const QString& text) override;
    void setOperationMenusVisible(bool visible) override;
    bool connected2DB() const override { return bConnected2DB; }
    void setConnected2DB(bool connected) override { bConnected2DB = connected; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void placeVersionLabel();

    std::array<QLabel*, 4> m_statusPanels{};
    std::unique_ptr<Prompt> m_ownPrompt;
    Prompt* m_prompt = nullptr;
    QString m_versionText;
    bool m_activating = false;
};

extern TMainF* MainF;
