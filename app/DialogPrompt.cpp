#include "app/DialogPrompt.h"

#include "app/AppTitle.h"

#include <QMessageBox>

namespace {

QMessageBox::StandardButton showBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    // No parent: Qt then centres the box on the screen; application-modal like every message window here.
    QMessageBox box(icon, kApplicationTitle, DialogPrompt::forDisplay(text), buttons);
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
