#pragma once

#include "data/AppError.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace Firebird {
class IStatus;
}

// A failure reported by the Firebird client library or by the connection layer itself.
// The message is the client library's text, its lines joined by CR LF, a final full stop removed.
class DbError : public AppError
{
public:
    DbError(const QString& message, std::intptr_t iscCode = 0, const QString& sqlState = {},
            std::vector<std::intptr_t> gdsCodes = {});

    static DbError fromStatus(const Firebird::IStatus* status);
    // Once a silent link has been cut, the lost connection's errors read as that silence ("Сървърът HOST:PORT не
    // отговаря от N секунди"), codes kept; empty text clears it.
    static void noteSilentLink(const QString& text);
    // Raised whenever a component is used while its database is not connected.
    static DbError notOpen();

    std::intptr_t iscCode() const { return m_iscCode; }
    const QString& sqlState() const { return m_sqlState; }
    const std::vector<std::intptr_t>& gdsCodes() const { return m_gdsCodes; }
    bool hasCode(std::intptr_t code) const;
    // Another transaction holds an uncommitted change of the rows (no-wait transactions fail at once).
    bool isLockConflict() const;
    // The connection to the server broke (or the server went down) while the request was under way: the client
    // cannot know what the server did with the request.
    bool isConnectionLost() const;

private:
    std::intptr_t m_iscCode;
    QString m_sqlState;
    std::vector<std::intptr_t> m_gdsCodes;
};

// Decodes a text that the client library produced: UTF-8 when it is valid UTF-8, else WIN1251.
QString decodeClientText(const char* text);
