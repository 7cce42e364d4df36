#pragma once

#include <QString>

// A number with the word it counts, as Bulgarian writes it: the singular after 1 ("1 ред", "1 секунда"), the plural
// (for a masculine word the counting form) after any other number ("0 реда", "5 реда", "2 секунди").
QString counted(qint64 count, const QString& singular, const QString& plural);
