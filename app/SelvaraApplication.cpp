#include "app/SelvaraApplication.h"

#include "app/DialogPrompt.h"
#include "data/RegionalSettings.h"

#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

Prompt* g_errorPrompt = nullptr;

}  // namespace

SelvaraApplication::SelvaraApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool SelvaraApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showException(QString::fromUtf8(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
    return false;
}

void SelvaraApplication::setErrorPrompt(Prompt* prompt)
{
    g_errorPrompt = prompt;
}

void SelvaraApplication::showException(const QString& message)
{
    DialogPrompt fallback;
    Prompt& prompt = g_errorPrompt ? *g_errorPrompt : static_cast<Prompt&>(fallback);
    prompt.error(withFinalStop(message));
}

QString SelvaraApplication::withFinalStop(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void SelvaraApplication::applyStartupConventions()
{
    RegionalSettings::applyProcessConventions();
    if (QFontDatabase::families().contains(QStringLiteral("Segoe UI"))) {
        // One font for the whole run: the default of every window, message windows and menus alike.
        QApplication::setFont(QFont(QStringLiteral("Segoe UI"), 9));
    }
    // The standard message boxes' buttons read in Bulgarian whatever the machine's locale; without Qt's own
    // translation file they stay in English.
    auto* qtTranslation = new QTranslator(QCoreApplication::instance());
    if (qtTranslation->load(QLocale(QLocale::Bulgarian), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTranslation);
    else
        delete qtTranslation;
}
