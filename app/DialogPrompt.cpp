#include "app/DialogPrompt.h"

#include "app/AppTitle.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

namespace {

// Qt's own placement allows for a guessed title bar and leaves the box above the centre; this one centres its frame
// once shown at its final size, on the screen of the window in front (or the primary screen). A window manager adds
// the frame only after the box is shown: when the frame's margins become known, the box is centred again, so that
// the frame, title bar included, sits in the middle. A box the user has moved since stays where it is.
class CentredMessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        const QWidget* owner = QApplication::activeWindow();
        m_screen = owner != nullptr && owner != this ? owner->screen() : QGuiApplication::primaryScreen();
        centreFrame();
    }

    void moveEvent(QMoveEvent* event) override
    {
        QMessageBox::moveEvent(event);
        centreIfFrameChanged();
    }

    // A window manager that frames the box reparents it without moving it, or announces the frame in a property:
    // Qt learns the new margins while it handles the event, so the check follows it.
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override
    {
        constexpr quint8 kReparentNotify = 21;
        constexpr quint8 kPropertyNotify = 28;
        if (eventType == "xcb_generic_event_t" && m_screen != nullptr) {
            const quint8 kind = *static_cast<const quint8*>(message) & 0x7f;
            if (kind == kReparentNotify || kind == kPropertyNotify)
                QTimer::singleShot(0, this, [this] { centreIfFrameChanged(); });
        }
        return QMessageBox::nativeEvent(eventType, message, result);
    }

private:
    QMargins frameMargins() const
    {
        const QRect frame = frameGeometry();
        const QRect inner = geometry();
        return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                frame.bottom() - inner.bottom()};
    }

    void centreIfFrameChanged()
    {
        if (m_screen != nullptr && frameMargins() != m_centredWith)
            centreFrame();
    }

    void centreFrame()
    {
        if (m_screen == nullptr)
            return;
        m_centredWith = frameMargins();
        move(pos() + m_screen->availableGeometry().center() - frameGeometry().center());
    }

    QScreen* m_screen = nullptr;
    QMargins m_centredWith;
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
