/*
 * Escapes, one UTF-16 unit at a time, the characters that could steer a terminal. escapedMessage
 * first turns each CR or CR LF into a line feed, then sends every other unit through escaped,
 * where a line feed is escaped.
 */
#include "cli/TerminalText.h"

namespace TerminalText {

bool isEscaped(char32_t character)
{
    return character < 0x20 || (character >= 0x7f && character <= 0x9f) || character == 0x061c
           || character == 0x200e || character == 0x200f || (character >= 0x202a && character <= 0x202e)
           || (character >= 0x2066 && character <= 0x2069);
}

QString escaped(const QString& text, LineBreaks lineBreaks)
{
    QString shown;
    shown.reserve(text.size());
    // Surrogate units lie outside the escaped set, so characters beyond U+FFFF pass through whole.
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (!isEscaped(unit) || (unit == u'\n' && lineBreaks == LineBreaks::Keep)) {
            shown += c;
            continue;
        }
        if (unit < 0x100)
            shown += QStringLiteral("\\x%1").arg(unit, 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0'));
    }
    return shown;
}

QString escapedMessage(const QString& text)
{
    QString lines;
    lines.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r') {
            lines += escaped(QString(text[i]));
            continue;
        }
        lines += u'\n';
        // CR LF is one break, not two.
        if (i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
    }
    return lines;
}

}  // namespace TerminalText
