#include "app/DialogPrompt.h"

#include "app/AppTitle.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

namespace {

// Qt's own placement allows for a guessed title bar and leaves the box above the centre; this one centres itself
// once shown at its final size, on the screen of the window in front (or the primary screen).
class CentredMessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        const QWidget* owner = QApplication::activeWindow();
        QScreen* screen = owner != nullptr && owner != this ? owner->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr)
            return;
        const QRect frame = frameGeometry();
        move(pos() + screen->availableGeometry().center() - frame.center());
    }
};

QMessageBox::StandardButton showBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    // Application-modal like every message window here.
    CentredMessageBox box(icon, kApplicationTitle, DialogPrompt::forDisplay(text), buttons);
    box.setWindowModality(Qt::ApplicationModal);
    box.setDefaultButton(defaultButton);
    if (buttons & QMessageBox::No)
        box.setEscapeButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString DialogPrompt::forDisplay(const QString& text)
{
    return withLineFeeds(text);
}

void DialogPrompt::message(const QString& text)
{
    showBox(QMessageBox::NoIcon, text, QMessageBox::Ok, QMessageBox::Ok);
}

void DialogPrompt::info(const QString& text)
{
    showBox(QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

void DialogPrompt::error(const QString& text)
{
    showBox(QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool DialogPrompt::confirm(const QString& question)
{
    return showBox(QMessageBox::Warning, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
           == QMessageBox::Yes;
}
