#pragma once

#include <QByteArray>
#include <QString>

// The database speaks WIN1251; everything inside the program is Unicode.
// A character that WIN1251 cannot hold is an error, never a silent substitute.
QByteArray toWin1251(const QString& text);
QString fromWin1251(const QByteArray& bytes);
