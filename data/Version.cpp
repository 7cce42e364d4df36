/*
 * Formats a file version as four dotted numbers from two 32-bit words.
 */
#include "data/Version.h"

QString fileVersionText(quint32 mostSignificant, quint32 leastSignificant)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mostSignificant >> 16)
        .arg(mostSignificant & 0xFFFF)
        .arg(leastSignificant >> 16)
        .arg(leastSignificant & 0xFFFF);
}

QString FileVersionText()
{
#if defined(SELVARA_VERSION_MAJOR) && defined(SELVARA_VERSION_MINOR) && defined(SELVARA_VERSION_PATCH)                 \
    && defined(SELVARA_VERSION_TWEAK)
    // Each macro fills one 16-bit half: major and minor in the first word, patch and tweak in the
    // second.
    return fileVersionText((quint32{SELVARA_VERSION_MAJOR} << 16) | quint32{SELVARA_VERSION_MINOR},
                           (quint32{SELVARA_VERSION_PATCH} << 16) | quint32{SELVARA_VERSION_TWEAK});
#else
    return QString();
#endif
}
