#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The text of the main window's form source: a hidden holder's line list written, replaced and read back.
// Counts and codes are UTF-16 code units; everything written is ASCII.

// The item lines of a holder's list for a multi-line text (breaks CR LF, CR or LF), the last ending with ")".
QString LinesToFormText(const QString& text);

// Replaces the line list of the holder's block with the lines of the text. Throws AppError when the block,
// its list start or its end marker is missing; formSource is then left as it was.
void ReplaceMemoLines(QString& formSource, const QString& holderName, const QString& text);

// The holder's lines as ReplaceMemoLines wrote them. Throws AppError naming the holder and the line of the
// form source when the block cannot be found or its list is damaged.
QStringList memoLines(const QString& formSource, const QString& holderName);

// The form source file's bytes as text, byte for byte (ISO-8859-1).
QString formTextFromBytes(const QByteArray& bytes);

// Back to bytes, byte for byte. Throws AppError on a character above 255 instead of writing a substitute.
QByteArray formTextToBytes(const QString& formSource);
