#pragma once

#include <QString>

#include <stdexcept>

// An error whose message is the text the user reads; UTF-8 inside what().
class AppError : public std::runtime_error
{
public:
    explicit AppError(const QString& message) : std::runtime_error(message.toStdString()) {}

    QString text() const { return QString::fromUtf8(what()); }
};
