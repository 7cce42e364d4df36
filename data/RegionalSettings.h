#pragma once

#include <QChar>
#include <QDate>
#include <QString>

// The process-wide date conventions that both front ends fix at start: date separator "." and short
// date "dd/mm/yyyy" (31.12.2026). Everything else, the time separator included, is the user's own.
namespace RegionalSettings {

void applyProcessConventions();

QChar dateSeparator();
// The short date pattern with "/" standing for the date separator.
QString shortDateFormat();
QString formatShortDate(const QDate& date);
// The separator of the user's time format (from the system locale), ":" when it has none.
QChar timeSeparator();
// For tests: overrides the user's time separator; a null QChar goes back to the system's.
void setTimeSeparatorForTesting(QChar separator);

}  // namespace RegionalSettings
