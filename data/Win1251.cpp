/*
 * Converts between program text and the database's windows-1251 bytes with Qt's stateless
 * converters, failing with a message instead of substituting characters.
 */
#include "data/Win1251.h"

#include "data/AppError.h"

#include <QStringDecoder>
#include <QStringEncoder>

QByteArray toWin1251(const QString& text)
{
    QStringEncoder encoder("windows-1251", QStringConverter::Flag::Stateless);
    if (!encoder.isValid())
        throw AppError(QStringLiteral("Кодовата таблица windows-1251 не е налична"));
    QByteArray bytes = encoder.encode(text);
    // The whole-text encode only reports that some character failed, so each character is then
    // encoded alone to name the first one that cannot be stored.
    if (encoder.hasError()) {
        for (QChar ch : text) {
            QStringEncoder single("windows-1251", QStringConverter::Flag::Stateless);
            const QByteArray probe = single.encode(QString(ch));
            if (single.hasError() || probe.isEmpty()) {
                // Code 0x3B1 becomes "03B1", padded to four hex digits.
                const QString code = QString::number(ch.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
                throw AppError(
                    QStringLiteral("Знакът U+%1 не може да се запише в кодовата таблица WIN1251 на базата").arg(code));
            }
        }
        // Reached when every character encodes alone but the whole text still fails.
        throw AppError(QStringLiteral("Текстът не може да се запише в кодовата таблица WIN1251 на базата"));
    }
    return bytes;
}

QString fromWin1251(const QByteArray& bytes)
{
    QStringDecoder decoder("windows-1251", QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        throw AppError(QStringLiteral("Кодовата таблица windows-1251 не е налична"));
    return decoder.decode(bytes);
}
