/*
 * Qt Test GUI tests of the main window TMainF as startUp builds it: its title, menus, status
 * panels, logo and version label, the centring of message boxes, the current-folder write probe,
 * the optional run log, and the menu commands against a real database, including a link that goes
 * silent. A TestDatabase made in initTestCase is shared by several tests and reseeded by them; the
 * tests that run the update make their own database from demo_data.sql. Tests that depend on files
 * switch the current folder into a temporary one with CurrentFolder, because the window probes and
 * reads its templates there. main creates the SelvaraApplication and applies its start-up
 * conventions before any test runs.
 */
#include "app/DialogPrompt.h"
#include "app/SelvaraApplication.h"
#include "app/Startup.h"
#include "app/TMainF.h"
#include "data/TDM.h"
#include "data/Version.h"
#include "support/Loopback.h"
#include "support/ScriptedPrompt.h"
#include "support/SilentLink.h"
#include "support/TestDatabase.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyleOptionMenuItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>

namespace {

// The base window title; with a database open, the firm's registration number is appended to it.
const QString kTitle = QStringLiteral("СЕЛВАРА Актуализация");

// Runs a test body with the current folder switched, and switches back.
class CurrentFolder
{
public:
    // The previous folder is saved before the switch, and the destructor restores it when the test
    // body's scope ends.
    explicit CurrentFolder(const QString& folder) : m_previous(QDir::currentPath()) { QDir::setCurrent(folder); }
    ~CurrentFolder() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

// Only the visible top-level menu bar entries, in bar order; the menus hidden after a failed
// connection are left out.
QStringList visibleMenuCaptions(TMainF& window)
{
    QStringList captions;
    for (QAction* action : window.menuBar()->actions()) {
        if (action->isVisible())
            captions << action->text();
    }
    return captions;
}

// Shows a box with `show`, notes where its frame stood once shown, and answers it.
QRect frameOfTheBoxShownBy(const std::function<void()>& show)
{
    // Stays invalid if no message box is ever seen, which the centring test checks.
    QRect frame;
    QTimer poll;
    // show() runs a modal loop that does not return until the box is answered, so the timer must
    // be started first; it fires inside that nested loop, records the frame and answers No, which
    // ends the loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            frame = box->frameGeometry();
            box->done(QMessageBox::No);
        }
    });
    poll.start(10);
    show();
    return frame;
}

}  // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_db = std::make_unique<TestDatabase>(); }
    void cleanupTestCase() { m_db.reset(); }

    // The start-up loads Qt's own Bulgarian texts: the standard boxes' buttons read in Bulgarian.
    void standardButtonsReadInBulgarian()
    {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QStringLiteral("&Да"));
        QCOMPARE(box.button(QMessageBox::No)->text(), QStringLiteral("&Не"));
    }

    void messageBoxesAreCentredOnTheScreen_data()
    {
        // Each row holds the call that shows one kind of box, so the same centring check covers an
        // info box, a long multi-line error and a question.
        QTest::addColumn<std::function<void(DialogPrompt&)>>("show");
        QTest::newRow("short info") << std::function<void(DialogPrompt&)>(
            [](DialogPrompt& prompt) { prompt.info(QStringLiteral("Готово")); });
        QTest::newRow("long error") << std::function<void(DialogPrompt&)>([](DialogPrompt& prompt) {
            // "\r" is the line break in prompt texts; 30 characters and five lines make this box
            // larger than the short one.
            prompt.error(QStringLiteral("НЕУСПЕШНО изпълнение\r") + QString(30, QLatin1Char('x'))
                         + QStringLiteral("\rред 2\rред 3\rред 4\rред 5"));
        });
        QTest::newRow("question") << std::function<void(DialogPrompt&)>(
            [](DialogPrompt& prompt) { prompt.confirm(QStringLiteral("Продължавате ли?")); });
    }

    void messageBoxesAreCentredOnTheScreen()
    {
        QFETCH(std::function<void(DialogPrompt&)>, show);
        DialogPrompt prompt;
        const QRect frame = frameOfTheBoxShownBy([&] { show(prompt); });
        QVERIFY(frame.isValid());
        // The box's centre is compared with the centre of the primary screen's available area,
        // allowing up to 2 pixels either way.
        const QPoint offset = frame.center() - QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY2(qAbs(offset.x()) <= 2 && qAbs(offset.y()) <= 2,
                 qPrintable(QStringLiteral("off the centre by %1, %2").arg(offset.x()).arg(offset.y())));
    }

    // The update's item draws no empty box while not applied, and its mark once applied.
    void updateItemShowsOnlyTheAppliedMark()
    {
        // An empty first argument gives a window without a database, which is enough for drawing
        // the menu.
        StartedApplication started = startUp({QString()});
        QMenu* menu = started.mainForm->N8;
        // N1's item is drawn off-screen at 240 by 24 with N8's style and font, once for each check
        // state.
        QStyleOptionMenuItem option;
        option.initFrom(menu);
        option.rect = QRect(0, 0, 240, 24);
        option.text = started.mainForm->N1->text();
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.menuHasCheckableItems = true;
        const auto drawn = [&](QStyleOptionMenuItem::CheckType checkType, bool checked) {
            QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            QStyleOptionMenuItem item(option);
            item.checkType = checkType;
            item.checked = checked;
            menu->style()->drawControl(QStyle::CE_MenuItem, &item, &painter, menu);
            return image;
        };
        const QImage plain = drawn(QStyleOptionMenuItem::NotCheckable, false);
        // A checkable but unchecked item must draw exactly the same pixels as one that is not
        // checkable, so no empty box is shown; only the checked one differs.
        QCOMPARE(drawn(QStyleOptionMenuItem::NonExclusive, false), plain);
        QVERIFY(drawn(QStyleOptionMenuItem::NonExclusive, true) != plain);

        // The menu as shown: the mark appears with the applied update, and the item stays checkable.
        const QImage notApplied = menu->grab().toImage();
        // The same comparison on the real menu: grabbed before and after N1 is checked.
        started.mainForm->N1->setChecked(true);
        QVERIFY(started.mainForm->N1->isCheckable());
        QVERIFY(menu->grab().toImage() != notApplied);
    }

    void startsOnTheOfficeDatabase()
    {
        // The captions checked below carry these values: the firm's id 1234 in the title and
        // "2026" in N1's text.
        m_db->run(QStringLiteral("delete from firma; insert into firma (id, name) values (1234, 'x');"
                                 "delete from options; insert into options values (1, '2026.10')"));
        QTemporaryDir folder;
        CurrentFolder current(folder.path());
        ScriptedPrompt prompt;
        // The second argument has no visible effect; status panel 1 shows only the first.
        StartedApplication started = startUp({m_db->connectionString(), QStringLiteral("ignored")});
        TMainF& window = *started.mainForm;
        window.setPrompt(&prompt);

        QCOMPARE(window.windowTitle(), kTitle + QStringLiteral(",  Рег.№ 1234"));
        QCOMPARE(window.statusText(1), m_db->connectionString());
        QCOMPARE(visibleMenuCaptions(window),
                 (QStringList{QStringLiteral("Обработки"), QStringLiteral("Списъци"), QStringLiteral("&Изход")}));
        QCOMPARE(window.N1->text(), QStringLiteral("Актуализация \"2026\""));
        QCOMPARE(window.N30->text(), QStringLiteral("Импорт на стандартни макети (по желание) ..."));
        QCOMPARE(window.N31->text(), QStringLiteral("Експорт на стандартни модели (автор) ..."));
        // The client height is measured without the menu bar, because the menu bar's height
        // depends on the style and font.
        QCOMPARE(window.height() - window.menuBar()->sizeHint().height(), 366);
        QCOMPARE(window.width(), 660);
        QVERIFY(!window.N1->isChecked());

        window.show();
        // Showing the window runs its first activation: bFirst clears and N1 becomes checked
        // without any prompt, the window is maximised, and the write probe leaves no chk.tmp
        // behind.
        QTRY_VERIFY(!window.bFirst);
        QTRY_VERIFY(window.N1->isChecked());
        QCOMPARE(prompt.shown().size(), size_t{0});
        QVERIFY(window.isMaximized());
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("chk.tmp"))));

        // Later activations repeat nothing.
        window.N1->setChecked(false);
        // A second activation must not mark the update again or prompt again.
        window.FormActivate();
        QVERIFY(!window.N1->isChecked());
        QCOMPARE(prompt.shown().size(), size_t{0});
    }

    void failedConnectionLeavesOnlyExit()
    {
        ScriptedPrompt prompt;
        // A file that does not exist in the test database's folder, so the connection fails and
        // only Exit remains.
        StartedApplication started =
            startUp({QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/missing.fdb")});
        TMainF& window = *started.mainForm;
        window.setPrompt(&prompt);
        QCOMPARE(visibleMenuCaptions(window), QStringList{QStringLiteral("&Изход")});
        QCOMPARE(window.statusText(2), QStringLiteral("Not Connected to DB"));
        QCOMPARE(window.windowTitle(), kTitle);

        window.show();
        // The failure is reported once, and only when the window is shown, as an error.
        QTRY_COMPARE(prompt.shown().size(), size_t{1});
        QCOMPARE(prompt.shown().front().kind, QStringLiteral("error"));
        QCOMPARE(prompt.shown().front().text, QStringLiteral("Cannot perform operation -- DB is not open."));
        QVERIFY(!window.N1->isChecked());
    }

    void emptyFirstArgumentIsTakenAsTheName()
    {
        StartedApplication started = startUp({QString()});
        // The empty argument is used as the database name itself, not skipped.
        QCOMPARE(started.dataModule->IBD.databaseName(), QString());
        QCOMPARE(started.mainForm->statusText(2), QStringLiteral("Not Connected to DB"));
    }

    void writeProbeWarnsOnceBeforeTheAppliedMark()
    {
        // One options row, so that the first activation marks the update.
        m_db->run(QStringLiteral("delete from options; insert into options values (1, '2026.10')"));
        QTemporaryDir folder;
        // A chk.tmp that already exists makes the probe in the current folder fail; the test
        // expects one warning, the applied mark still set, and the file left in place.
        QFile probe(folder.filePath(QStringLiteral("chk.tmp")));
        QVERIFY(probe.open(QIODevice::WriteOnly));
        probe.close();
        CurrentFolder current(folder.path());

        ScriptedPrompt prompt;
        StartedApplication started = startUp({m_db->connectionString()});
        TMainF& window = *started.mainForm;
        window.setPrompt(&prompt);
        window.show();
        QTRY_VERIFY(window.N1->isChecked());
        QCOMPARE(prompt.texts(), QStringList{QStringLiteral("Нямате ПРАВА за запис на файлове в текущата папка")});
        QCOMPARE(prompt.shown().front().kind, QStringLiteral("message"));
        QVERIFY(probe.exists());
    }

    void writeProbe()
    {
        QTemporaryDir folder;
        // The probe works with or without a trailing slash and leaves nothing in the folder.
        QVERIFY(TMainF::CanWriteToFolder(folder.path()));
        QVERIFY(TMainF::CanWriteToFolder(folder.path() + QLatin1Char('/')));
        QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
        // It fails for a missing folder, and also when chk.tmp is already there, which it does not
        // delete.
        QVERIFY(!TMainF::CanWriteToFolder(folder.filePath(QStringLiteral("no-such-folder"))));
        QFile existing(folder.filePath(QStringLiteral("chk.tmp")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        QVERIFY(!TMainF::CanWriteToFolder(folder.path()));
        QVERIFY(existing.exists());
    }

    void resizeArithmetic_data()
    {
        QTest::addColumn<QSize>("outer");
        QTest::addColumn<QPoint>("logo");
        // The expected points fit x = (width − 256) / 2 − 4 and y = (height − 256) / 2 − 40 with
        // integer division: 661 gives 405 / 2 = 202, less 4 is 198; 401 gives 72, less 40 is 32;
        // 200 gives −28, so −32 and −68.
        QTest::newRow("1000 x 700") << QSize(1000, 700) << QPoint(368, 182);
        QTest::newRow("odd sizes") << QSize(661, 401) << QPoint(198, 32);
        QTest::newRow("smaller than the logo") << QSize(200, 200) << QPoint(-32, -68);
    }

    void resizeArithmetic()
    {
        QFETCH(QSize, outer);
        QFETCH(QPoint, logo);
        QCOMPARE(TMainF::logoPosition(outer, QSize(256, 256)), logo);
    }

    void statusPanelsShareTheClientWidth()
    {
        // The expected values fit a quarter of the given width, rounded down: 661 gives 165, and
        // the window 801 wide gives 200 for each of the four panels.
        QCOMPARE(TMainF::statusPanelWidth(661), 165);
        StartedApplication started = startUp({QString()});
        TMainF& window = *started.mainForm;
        window.resize(801, 500);
        window.FormResize();
        for (int i = 0; i < 4; ++i)
            QCOMPARE(window.statusPanelWidthNow(i), 200);
        // The logo panel is placed from the window's outer frame size, not from its client size.
        QCOMPARE(window.Panel1->pos(), TMainF::logoPosition(window.frameGeometry().size(), QSize(256, 256)));
    }

    // A long database name is shown with "…" in the middle, the server and the file's name in sight; the panel's
    // text stays the whole name.
    void statusPanelOneElidesALongNameInTheMiddle()
    {
        StartedApplication started = startUp({QString()});
        TMainF& window = *started.mainForm;
        window.resize(1280, 500);
        window.FormResize();
        // 1280 / 4 = 320, the width the elided text must fit.
        QCOMPARE(window.statusPanelWidthNow(1), 320);
        const QString name = QStringLiteral("127.0.0.1:/srv/selvara/offices/Бургас 3/archive-2026/SELVARA.FDB");
        window.setStatusText(1, name);
        QCOMPARE(window.statusText(1), name);
        const QString shown = window.shownStatusText(1);
        // U+2026 is the ellipsis; the start and the end of the name must stay visible on either
        // side of it, and the shown text must fit within the panel's 320 pixels.
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY(shown.startsWith(QStringLiteral("127.0.0.1:")));
        QVERIFY(shown.endsWith(QStringLiteral("SELVARA.FDB")));
        QVERIFY(window.Status->fontMetrics().horizontalAdvance(shown) <= 320);
        // A name that fits is shown whole.
        window.setStatusText(1, QStringLiteral("127.0.0.1:/srv/SELVARA.FDB"));
        QCOMPARE(window.shownStatusText(1), QStringLiteral("127.0.0.1:/srv/SELVARA.FDB"));
        // Painting the window with the elided text must succeed.
        QVERIFY(!window.grab().isNull());
    }

    // The window keeps no record unless SELVARA_RUN_LOG asks for one; then a failed connection at start is recorded
    // with the reason the window does not show.
    void failedConnectionIsRecordedOnlyWhenAsked()
    {
        // The state home is moved to a fresh folder so that the log path below is known and empty;
        // the wrong password makes the connection fail, and the real one is kept to be restored
        // afterwards.
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        const QString path = state.filePath(QStringLiteral("selvara-update/runs.jsonl"));
        const QByteArray password = qgetenv("ISC_PASSWORD");
        qputenv("ISC_PASSWORD", "wrongpassword");
        qunsetenv("SELVARA_RUN_LOG");
        {
            // With SELVARA_RUN_LOG unset, a failed start writes no record.
            StartedApplication started = startUp({m_db->connectionString()});
            QCOMPARE(started.mainForm->statusText(2), QStringLiteral("Not Connected to DB"));
        }
        QVERIFY(!QFile::exists(path));

        qputenv("SELVARA_RUN_LOG", "1");
        {
            ScriptedPrompt prompt;
            // With the log turned on, the same failed start is recorded, and the window still
            // shows only its usual error.
            StartedApplication started = startUp({m_db->connectionString()});
            started.mainForm->setPrompt(&prompt);
            started.mainForm->show();
            // The window's own texts are unchanged: the one error of a window without a database.
            QTRY_COMPARE(prompt.shown().size(), size_t{1});
            QCOMPARE(prompt.shown().front().text, QStringLiteral("Cannot perform operation -- DB is not open."));
        }
        qunsetenv("SELVARA_RUN_LOG");
        qputenv("ISC_PASSWORD", password);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The record must not hold the password it was given.
        QVERIFY(!bytes.contains("wrongpassword"));
        // Records are JSON lines; after trimming, exactly one line must be left.
        const QList<QByteArray> lines = bytes.trimmed().split('\n');
        QCOMPARE(lines.size(), qsizetype{1});
        const QJsonObject line = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(line.value(QStringLiteral("program")).toString(), QStringLiteral("window"));
        QCOMPARE(line.value(QStringLiteral("outcome")).toString(), QStringLiteral("no-connection"));
        QCOMPARE(line.value(QStringLiteral("database")).toString(), m_db->connectionString());
        // The recorded message holds the reason the connection failed, which mentions the
        // password; the window's own error does not.
        QVERIFY2(line.value(QStringLiteral("message")).toString().contains(QStringLiteral("password")),
                 lines.first().constData());
    }

    void versionLabel()
    {
        // Each 32-bit word gives two parts, its high 16 bits then its low 16 bits: 0x07EA000A
        // gives 2026 and 10, and 0x00000001 gives 0 and 1.
        QCOMPARE(fileVersionText(0x00030000u, 0x000C0000u), QStringLiteral("3.0.12.0"));
        QCOMPARE(fileVersionText(0x07EA000Au, 0x00000001u), QStringLiteral("2026.10.0.1"));
        // The version text ends with "\rВерсия: " followed by the version; an empty version leaves
        // just the label, with still only one "\r" in the whole text.
        QVERIFY(TMainF::versionText(QStringLiteral("3.0.12.0")).endsWith(QStringLiteral("\rВерсия: 3.0.12.0")));
        QVERIFY(TMainF::versionText(QString()).endsWith(QStringLiteral("\rВерсия: ")));
        QCOMPARE(TMainF::versionText(QString()).count(QLatin1Char('\r')), 1);
        StartedApplication started = startUp({QString()});
        QCOMPARE(started.mainForm->versionLabelText(), TMainF::versionText(FileVersionText()));
        // The logo image is 256 by 256, the size that logoPosition is given.
        QCOMPARE(started.mainForm->Image1->pixmap().size(), QSize(256, 256));
        QVERIFY(!FileVersionText().isEmpty());
    }

    void developmentProjectFileShowsTheExport()
    {
        // A project file only in the current folder must not show the export item N31; one beside
        // the program must. When one already sits beside the program, the first half is skipped
        // and that file is kept.
        const QString besideProgram =
            QDir(QCoreApplication::applicationDirPath()).filePath(TMainF::developmentProjectFileName());
        const bool wasThere = QFile::exists(besideProgram);
        QTemporaryDir folder;
        CurrentFolder current(folder.path());
        QFile inCurrentFolder(folder.filePath(TMainF::developmentProjectFileName()));
        QVERIFY(inCurrentFolder.open(QIODevice::WriteOnly));
        inCurrentFolder.close();
        if (!wasThere) {
            StartedApplication started = startUp({QString()});
            QVERIFY(!started.mainForm->N31->isVisible());
            QFile file(besideProgram);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
        }
        {
            StartedApplication started = startUp({m_db->connectionString()});
            QVERIFY(started.mainForm->N31->isVisible());
        }
        if (!wasThere)
            QFile::remove(besideProgram);
    }

    void defaultErrorHandlerAppendsAFullStop_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << QStringLiteral("DB is not open") << QStringLiteral("DB is not open.");
        QTest::newRow("full stop") << QStringLiteral("done.") << QStringLiteral("done.");
        QTest::newRow("exclamation") << QStringLiteral("stop!") << QStringLiteral("stop!");
        QTest::newRow("comma") << QStringLiteral("a,") << QStringLiteral("a,");
        QTest::newRow("blank") << QStringLiteral("a ") << QStringLiteral("a ");
        QTest::newRow("cyrillic") << QStringLiteral("липсва") << QStringLiteral("липсва.");
        QTest::newRow("empty") << QString() << QString();
    }

    void defaultErrorHandlerAppendsAFullStop()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(SelvaraApplication::withFinalStop(message), shown);
    }

    void menuCommandsRunTheOperations()
    {
        TestDatabase office;
        // An office database of its own, seeded with demo data, so the update and the import can
        // change it freely.
        office.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        QTemporaryDir folder;
        // The update reads these templates from the current folder, so they are copied into the
        // temporary one.
        for (const QString& name : {QStringLiteral("AZ.fr3"), QStringLiteral("BNB27.fr3")})
            QVERIFY(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/") + name,
                                folder.filePath(name)));
        CurrentFolder current(folder.path());
        ScriptedPrompt prompt;
        StartedApplication started = startUp({office.connectionString()});
        TMainF& window = *started.mainForm;
        window.setPrompt(&prompt);

        // With one template missing, the update fails and names the file, and N1 stays unchecked.
        QFile::remove(folder.filePath(QStringLiteral("BNB27.fr3")));
        window.N1->trigger();
        QCOMPARE(prompt.lastText(), QStringLiteral("НЕУСПЕШНО изпълнение\rлипсва файлът BNB27.fr3"));
        QVERIFY(!window.N1->isChecked());

        QVERIFY(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/BNB27.fr3"),
                            folder.filePath(QStringLiteral("BNB27.fr3"))));
        window.N1->trigger();
        QCOMPARE(prompt.lastText(), QStringLiteral("Актуализацията премина УСПЕШНО"));
        QVERIFY(window.N1->isChecked());
        // A repeated successful run leaves N1 checked.
        window.N1->trigger();
        QVERIFY(window.N1->isChecked());

        // The import asks first; with no answer queued the confirmation is declined, as the
        // unchanged count of 5 models shows; after a queued yes the count is 108.
        window.N30->trigger();
        QCOMPARE(prompt.shown().back().kind, QStringLiteral("confirm"));
        QCOMPARE(office.scalar(QStringLiteral("select count(*) from models")), QStringLiteral("5"));
        prompt.queueAnswer(true);
        window.N30->trigger();
        QCOMPARE(prompt.lastText(), QStringLiteral("Стандартните модели са заредени УСПЕШНО"));
        QCOMPARE(office.scalar(QStringLiteral("select count(*) from models")), QStringLiteral("108"));
    }

    // A link that goes silent under the window's update is cut after the I/O timeout and shown as any failure of the
    // update is; the window does not hang.
    void silentLinkIsShownAsAFailureOfTheOperation()
    {
        const std::optional<int> port = loopbackServerPort();
        // The relay can only forward to a server on this machine.
        if (!port)
            QSKIP("the relay reaches a server on this machine only");
        TestDatabase office;
        office.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        QTemporaryDir folder;
        for (const QString& name : {QStringLiteral("AZ.fr3"), QStringLiteral("BNB27.fr3")})
            QVERIFY(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/") + name,
                                folder.filePath(name)));
        CurrentFolder current(folder.path());
        SilentLink link(*port);
        // The timeout is set only around startUp, yet the failure below names 2 seconds, so the
        // value in effect is the one read while starting; the connection string routes through the
        // relay's port.
        qputenv("SELVARA_IO_TIMEOUT", "2");
        ScriptedPrompt prompt;
        StartedApplication started =
            startUp({QStringLiteral("127.0.0.1/%1:%2").arg(link.port()).arg(office.filePath())});
        qunsetenv("SELVARA_IO_TIMEOUT");
        TMainF& window = *started.mainForm;
        window.setPrompt(&prompt);
        // The link is cut only after connecting, so the start succeeds and only the update's
        // traffic stalls.
        link.goSilent();
        QElapsedTimer clock;
        clock.start();
        window.N1->trigger();
        // With a 2-second timeout the failure must come well within 6 seconds instead of hanging.
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(prompt.lastText().startsWith(QStringLiteral("НЕУСПЕШНО изпълнение\r")), qPrintable(prompt.lastText()));
        QVERIFY2(prompt.lastText().contains(
                     QStringLiteral("Сървърът 127.0.0.1:%1 не отговаря от 2 секунди").arg(link.port())),
                 qPrintable(prompt.lastText()));
        QVERIFY(!window.N1->isChecked());
    }

    void exitClosesTheWindow()
    {
        ScriptedPrompt prompt;
        StartedApplication started = startUp({m_db->connectionString()});
        started.mainForm->setPrompt(&prompt);
        started.mainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(started.mainForm.get()));
        // N2 is the exit item; the window must close, and its first activation must already have
        // run when it was shown.
        started.mainForm->N2->trigger();
        QTRY_VERIFY(!started.mainForm->isVisible());
        QVERIFY(!started.mainForm->bFirst);
    }

private:
    // The database shared by the tests that reseed it; it is created in initTestCase and dropped
    // in cleanupTestCase.
    std::unique_ptr<TestDatabase> m_db;
};

int main(int argc, char** argv)
{
    SelvaraApplication application(argc, argv);
    // The start-up conventions are applied before any test runs, so the tests see the application
    // as the program sets it up.
    SelvaraApplication::applyStartupConventions();
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MainWindowTest.moc"
