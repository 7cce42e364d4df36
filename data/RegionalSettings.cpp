/*
 * Keeps the process-wide date separator and short date pattern in file globals;
 * applyProcessConventions() sets the separator to '.'. The time separator comes from the system
 * locale unless a test has set an override. formatShortDate() writes day, month and four-digit
 * year joined by the current separator.
 */
#include "data/RegionalSettings.h"

#include <QLocale>

namespace {

QChar g_dateSeparator = QLatin1Char('/');
QString g_shortDateFormat = QStringLiteral("dd/mm/yyyy");
QChar g_timeSeparatorOverride;

}  // namespace

namespace RegionalSettings {

void applyProcessConventions()
{
    g_dateSeparator = QLatin1Char('.');
    g_shortDateFormat = QStringLiteral("dd/mm/yyyy");
}

QChar dateSeparator()
{
    return g_dateSeparator;
}

QString shortDateFormat()
{
    return g_shortDateFormat;
}

QString formatShortDate(const QDate& date)
{
    // arg() fills the lowest placeholder first, so day, month and year take %1 to %3 and the
    // separator fills both %4: 31 December 2026 gives "31.12.2026".
    return QStringLiteral("%1%4%2%4%3")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(g_dateSeparator);
}

QChar timeSeparator()
{
    if (!g_timeSeparatorOverride.isNull())
        return g_timeSeparatorOverride;
    const QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    // The first character after the hour field that is not a format letter is the separator.
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format.at(i).toLower() != QLatin1Char('h'))
            continue;
        qsizetype j = i;
        while (j < format.size() && format.at(j).toLower() == QLatin1Char('h'))
            ++j;
        // Only the character right after the first run of h or H counts: "HH:mm:ss" gives ':',
        // while "HHmm" reaches a letter and falls back to ':'.
        if (j < format.size() && !format.at(j).isLetter() && !format.at(j).isSpace())
            return format.at(j);
        break;
    }
    return QLatin1Char(':');
}

void setTimeSeparatorForTesting(QChar separator)
{
    g_timeSeparatorOverride = separator;
}

}  // namespace RegionalSettings
