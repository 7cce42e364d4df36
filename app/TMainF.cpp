/*
 * Builds and runs the application's main window: a fixed client area with the logo, a version
 * label, four hand-placed status panels and a menu of three operations. Construction lays out the
 * widgets, wires the menu and ends in FormCreate. The first show or activation runs FormActivate
 * once, guarded by bFirst: it maximises the window, checks the current folder for write access and
 * ticks the update item if the database already carries it. Each menu command makes a run record,
 * passes the prompt through a KeptTextPrompt so the last shown text is recorded, and works on the
 * global data module DM. Message windows go through prompt(), which also serves as the
 * application's error prompt.
 */
#include "app/TMainF.h"

#include "app/AppTitle.h"
#include "app/DialogPrompt.h"
#include "app/SelvaraApplication.h"
#include "app/WindowRunRecord.h"
#include "data/AppError.h"
#include "data/LocalFiles.h"
#include "data/TDM.h"
#include "data/Version.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsExport.h"
#include "models/ModelsImport.h"
#include "update/AppliedMark.h"
#include "update/YearlyUpdate.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

// The single main window; the start-up sets it and the destructor clears it only while it still
// points here.
TMainF* MainF = nullptr;

namespace {

const QString kMakerLine = QStringLiteral("СЕЛВАРА - софтуер за нотариални кантори, 2009-2026");
// Looked for beside the executable; its presence alone makes the export item visible.
const QString kDevelopmentProjectFile = QStringLiteral("SUpdate2026.sdev");
// Height of the status bar and of each of its four panels, in pixels.
constexpr int kStatusHeight = 21;

// An empty check box reads as an option to tick; the update's item shows only the mark once applied.
class NoEmptyCheckBoxStyle : public QProxyStyle
{
public:
    // Wraps a new instance of the current style, found by name, because QProxyStyle takes
    // ownership of the style it is given and must not own the application's.
    NoEmptyCheckBoxStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        // Only an unchecked checkable item is redrawn as not checkable, so no empty box appears; a
        // checked one keeps its mark.
        if (element == CE_MenuItem && item != nullptr && item->checkType == QStyleOptionMenuItem::NonExclusive
            && !item->checked) {
            QStyleOptionMenuItem unticked(*item);
            unticked.checkType = QStyleOptionMenuItem::NotCheckable;
            QProxyStyle::drawControl(element, &unticked, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// A status panel that shows a text too long for it with "…" in the middle, so that both the server and the file's
// name stay in sight; its text stays the whole one.
class MiddleElidedPanel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawFrame(&painter);
        // The contents rectangle less the margin on each side; shownStatusText uses the same
        // width, so it reports exactly what is painted.
        const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), TMainF::elidedPanelText(fontMetrics(), text(), area.width()),
                              foregroundRole());
    }
};

}  // namespace

TMainF::TMainF(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(kApplicationTitle);
    setObjectName(QStringLiteral("MainF"));

    // The logo panel and the version label sit on this widget at absolute positions, not in a
    // layout.
    auto* client = new QWidget(this);
    client->setBackgroundRole(QPalette::Button);
    client->setAutoFillBackground(true);
    setCentralWidget(client);

    Version = new QLabel(client);
    Version->setObjectName(QStringLiteral("Version"));
    Version->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // Lets the client's button-coloured background show through behind the text.
    Version->setAttribute(Qt::WA_TranslucentBackground);

    Panel1 = new QWidget(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 256, 256);
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(QPixmap(QStringLiteral(":/app/logo.png")));
    Image1->setGeometry(0, 0, 256, 256);

    Status = new QStatusBar(this);
    Status->setObjectName(QStringLiteral("Status"));
    Status->setFixedHeight(kStatusHeight);
    Status->setSizeGripEnabled(false);
    for (size_t i = 0; i < m_statusPanels.size(); ++i) {
        // Panel 1 elides in the middle; the other three are plain labels. Panel 2 carries the
        // not-connected text.
        m_statusPanels[i] = i == 1 ? new MiddleElidedPanel(Status) : new QLabel(Status);
        m_statusPanels[i]->setFrameShape(QFrame::Panel);
        m_statusPanels[i]->setFrameShadow(QFrame::Sunken);
    }
    setStatusBar(Status);

    N8 = menuBar()->addMenu(QStringLiteral("Обработки"));
    N8->setObjectName(QStringLiteral("N8"));
    N1 = N8->addAction(QStringLiteral("Актуализация \"2026\""));
    N1->setObjectName(QStringLiteral("N1"));
    N1->setCheckable(true);
    // setStyle does not take ownership, so the window owns the proxy as its parent; only the
    // operations menu uses it.
    auto* menuStyle = new NoEmptyCheckBoxStyle;
    menuStyle->setParent(this);
    N8->setStyle(menuStyle);
    N4 = menuBar()->addMenu(QStringLiteral("Списъци"));
    N4->setObjectName(QStringLiteral("N4"));
    N30 = N4->addAction(QStringLiteral("Импорт на стандартни макети (по желание) ..."));
    N30->setObjectName(QStringLiteral("N30"));
    N31 = N4->addAction(QStringLiteral("Експорт на стандартни модели (автор) ..."));
    N31->setObjectName(QStringLiteral("N31"));
    N2 = menuBar()->addAction(QStringLiteral("&Изход"));
    N2->setObjectName(QStringLiteral("N2"));

    // The check mark is ours to set; a click must not toggle it before the update has run.
    connect(N1, &QAction::triggered, this, [this](bool checked) {
        // triggered has already toggled the mark; restoring it leaves the success callback of the
        // update as what sets it.
        N1->setChecked(!checked);
        N20181Click();
    });
    connect(N30, &QAction::triggered, this, &TMainF::N30Click);
    connect(N31, &QAction::triggered, this, &TMainF::N31Click);
    connect(N2, &QAction::triggered, this, &TMainF::N2Click);

    // Read once here; the commands join aMemo and mModels with CR LF and pass mSad on as a list.
    aMemo = EmbeddedForm::holderLines(QStringLiteral("aMemo"));
    mModels = EmbeddedForm::holderLines(QStringLiteral("mModels"));
    mSad = EmbeddedForm::holderLines(QStringLiteral("mSad"));

    // Client area 660 x 366 below the menu bar, centred on the screen.
    resize(660, 366 + menuBar()->sizeHint().height());
    // Moves the window's own centre onto the available area's centre: 1920 x 1040 available and a
    // 660 x 388 window give (959 − 329, 519 − 193) = (630, 326). Without a primary screen the
    // position stays as Qt gives it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - rect().center());
    }

    // Needs the version label, the export action and the menus created above.
    FormCreate();
}

TMainF::~TMainF()
{
    // The application's error prompt may point to m_ownPrompt, which is destroyed with this
    // window.
    SelvaraApplication::setErrorPrompt(nullptr);
    if (MainF == this)
        MainF = nullptr;
}

void TMainF::setPrompt(Prompt* prompt)
{
    // The caller keeps ownership; the same prompt also receives exceptions caught by the
    // application's notify.
    m_prompt = prompt;
    SelvaraApplication::setErrorPrompt(prompt);
}

Prompt& TMainF::prompt()
{
    // FormCreate already calls this during construction, so an owned DialogPrompt exists from the
    // start; a later setPrompt redirects messages while the owned one stays alive.
    if (!m_prompt) {
        m_ownPrompt = std::make_unique<DialogPrompt>();
        setPrompt(m_ownPrompt.get());
    }
    return *m_prompt;
}

QString TMainF::versionText(const QString& fileVersion)
{
    return kMakerLine + QLatin1Char('\r') + QStringLiteral("Версия: ") + fileVersion;
}

QString TMainF::developmentProjectFileName()
{
    return kDevelopmentProjectFile;
}

void TMainF::FormCreate()
{
    // Arms the one-time run of FormActivate.
    bFirst = true;
    m_versionText = versionText(FileVersionText());
    // Only the shown copy is converted; versionLabelText() returns the text with its bare carriage
    // return.
    Version->setText(DialogPrompt::forDisplay(m_versionText));
    Version->adjustSize();
    placeVersionLabel();
    // The export is offered only where the development project file lies beside the program itself.
    const QFileInfo projectFile(QDir(QCoreApplication::applicationDirPath()).filePath(kDevelopmentProjectFile));
    N31->setVisible(projectFile.exists());
    // Called for its side effect: the owned prompt is created and registered as the error prompt.
    prompt();
}

QPoint TMainF::logoPosition(const QSize& outerSize, const QSize& panelSize)
{
    // Centres the panel on the outer frame size less 8 in width and 80 in height: outer 676 x 427
    // and panel 256 x 256 give ((676 − 256 − 8) / 2, (427 − 256 − 80) / 2) = (206, 45).
    return QPoint((outerSize.width() - panelSize.width() - 8) / 2, (outerSize.height() - panelSize.height() - 80) / 2);
}

int TMainF::statusPanelWidth(int clientWidth)
{
    // Integer division drops the remainder: 660 and 663 both give 165, leaving up to 3 pixels
    // uncovered at the right.
    return clientWidth / 4;
}

void TMainF::FormResize()
{
    // The frame's size includes the title bar and borders, so the logo sits lower than on the
    // client size alone.
    Panel1->move(logoPosition(frameGeometry().size(), Panel1->size()));
    const int panelWidth = statusPanelWidth(width());
    // The panels are placed by hand: in the status bar's layout their widths would set the window's minimum.
    for (size_t i = 0; i < m_statusPanels.size(); ++i)
        m_statusPanels[i]->setGeometry(static_cast<int>(i) * panelWidth, 0, panelWidth, kStatusHeight);
    placeVersionLabel();
}

void TMainF::placeVersionLabel()
{
    if (!centralWidget())
        return;
    Version->adjustSize();
    // Right edge 20 pixels in from the client's right, top at 8: a client 660 wide and a label 300
    // wide put it at x = 340.
    Version->move(centralWidget()->width() - 20 - Version->width(), 8);
}

void TMainF::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Places panels and label for the size the window is shown at.
    FormResize();
    // Some platforms never activate a window (offscreen, no window manager): the first activation then
    // follows the first show. bFirst keeps it to one run either way.
    QTimer::singleShot(0, this, [this] {
        if (bFirst)
            FormActivate();
    });
}

void TMainF::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TMainF::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Only the change that makes this window active counts, and only while bFirst holds.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && bFirst)
        FormActivate();
}

void TMainF::FormActivate()
{
    if (!bFirst || m_activating)
        return;
    // The message pump below may deliver the activation once more while bFirst is still true.
    m_activating = true;
    // The pump lets the maximise and its resize be handled before any message box appears.
    setWindowState(windowState() | Qt::WindowMaximized);
    QCoreApplication::processEvents();
    // Cleared only after the pump, so an activation during it is stopped by m_activating rather
    // than running twice.
    bFirst = false;
    m_activating = false;
    // A current folder that the system cannot name (removed meanwhile) cannot be written to either.
    bool writable = false;
    try {
        writable = CanWriteToFolder(currentFolder());
    } catch (const AppError&) {
    }
    if (!writable)
        prompt().message(QStringLiteral("Нямате ПРАВА за запис на файлове в текущата папка"));
    // A failure goes on to the application's error handler, as every failure outside the menu commands.
    if (!DM)
        throw std::runtime_error("Cannot perform operation -- DB is not open");
    // Ticks the item when the database already carries the update's mark from an earlier run.
    if (isUpdateApplied(*DM))
        N1->setChecked(true);
}

bool TMainF::CanWriteToFolder(const QString& folder)
{
    // With or without a trailing separator the result is one path: "/data" and "/data/" both give
    // "/data/chk.tmp".
    QString path = folder;
    if (!path.endsWith(QDir::separator()) && !path.endsWith(QLatin1Char('/')))
        path += QDir::separator();
    path += QStringLiteral("chk.tmp");
    // Exclusive creation: an existing chk.tmp counts as no write access, like a read-only folder.
    const QByteArray native = QFile::encodeName(path);
    // O_CLOEXEC keeps the descriptor from child processes; mode 0600 applies only while the file
    // briefly exists.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::unlink(native.constData());
    ::close(fd);
    return true;
}

void TMainF::N2Click()
{
    close();
}

void TMainF::N20181Click()
{
    const RunRecord record(RunRecord::Program::Window);
    WindowRunRecord::KeptTextPrompt shown(prompt());
    UpdateOutcome outcome;
    // The callback ticks N1 when runYearlyUpdate calls it; outcome receives the failure details
    // for the record.
    const bool succeeded = runYearlyUpdate(
        *DM, shown, aMemo.join(QStringLiteral("\r\n")), templateFoldersOfThisRun(), [this] { N1->setChecked(true); },
        &outcome);
    // shown.last is empty when nothing was shown; the menus holding these commands are hidden
    // after a failed connection.
    WindowRunRecord::write(record, WindowRunRecord::update(succeeded, outcome, shown.last), DM->IBD.databaseName());
}

void TMainF::N30Click()
{
    const RunRecord record(RunRecord::Program::Window);
    WindowRunRecord::KeptTextPrompt shown(prompt());
    ModelsImportReport report;
    // mModels goes as one CR LF text, mSad as its list of lines.
    importStandardModels(*DM, shown, mModels.join(QStringLiteral("\r\n")), mSad, &report);
    WindowRunRecord::write(record, WindowRunRecord::importModels(report, shown.last), DM->IBD.databaseName());
}

void TMainF::N31Click()
{
    const RunRecord record(RunRecord::Program::Window);
    WindowRunRecord::KeptTextPrompt shown(prompt());
    const QString formPath = formSourcePathBesideProgram();
    const bool succeeded = exportStandardModels(*DM, shown, formPath);
    WindowRunRecord::write(record, WindowRunRecord::exportModels(succeeded, formPath, shown.last),
                           DM->IBD.databaseName());
}

void TMainF::showNotConnected()
{
    // Index 2 is the third of the four panels.
    setStatusText(2, QStringLiteral("Not Connected to DB"));
    setOperationMenusVisible(false);
}

QString TMainF::caption() const
{
    return windowTitle();
}

void TMainF::setCaption(const QString& caption)
{
    setWindowTitle(caption);
}

void TMainF::setStatusText(int panel, const QString& text)
{
    // Out-of-range panels are ignored, as statusText and statusPanelWidthNow return empty and 0
    // for them.
    if (panel >= 0 && panel < static_cast<int>(m_statusPanels.size()))
        m_statusPanels[static_cast<size_t>(panel)]->setText(text);
}

QString TMainF::statusText(int panel) const
{
    if (panel < 0 || panel >= static_cast<int>(m_statusPanels.size()))
        return {};
    return m_statusPanels[static_cast<size_t>(panel)]->text();
}

QString TMainF::elidedPanelText(const QFontMetrics& metrics, const QString& text, int width)
{
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

QString TMainF::shownStatusText(int panel) const
{
    if (panel != 1)
        return statusText(panel);
    const QLabel* label = m_statusPanels[1];
    // The same area paintEvent of the eliding panel draws into, so the result matches the screen.
    const int margin = label->margin();
    return elidedPanelText(label->fontMetrics(), label->text(),
                           label->contentsRect().adjusted(margin, margin, -margin, -margin).width());
}

int TMainF::statusPanelWidthNow(int panel) const
{
    if (panel < 0 || panel >= static_cast<int>(m_statusPanels.size()))
        return 0;
    return m_statusPanels[static_cast<size_t>(panel)]->width();
}

void TMainF::setOperationMenusVisible(bool visible)
{
    // Hiding the menu actions removes both menus from the bar; "&Изход" is a bar action of its own
    // and stays.
    N8->menuAction()->setVisible(visible);
    N4->menuAction()->setVisible(visible);
}
