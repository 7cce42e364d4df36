/*
 * Joins a number, a space and its singular or plural word.
 */
#include "data/CountedWord.h"

QString counted(qint64 count, const QString& singular, const QString& plural)
{
    // Only exactly 1 takes the singular; 0 and -1 take the plural.
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? singular : plural);
}
