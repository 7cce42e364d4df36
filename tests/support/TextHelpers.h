#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// Test texts are written in UTF-8; comparisons go through UTF-8 so that a failure prints readable text rather
// than UTF-16 units.
inline QString q(const char* utf8Text)
{
    return QString::fromUtf8(utf8Text);
}

inline std::string utf8(const QString& text)
{
    return text.toStdString();
}

inline std::vector<std::string> utf8(const QStringList& lines)
{
    std::vector<std::string> converted;
    for (const QString& line : lines)
        converted.push_back(line.toStdString());
    return converted;
}
