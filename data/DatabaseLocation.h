#pragma once

#include <QString>

// Where the client library sends a connection string, by its own rules on this platform: "host:path",
// "host/port:path" and "[ipv6]:path" go to that server; a string without such a prefix (a path, or an alias) is
// opened by the embedded engine in this process. On Windows a single letter before ":" is a drive, not a host.
struct DatabaseLocation
{
    // With "/port" when given; empty for the embedded engine.
    QString host;
    // The database as the engine that opens it names it: the path or alias after the host prefix.
    QString path;

    bool isServer() const { return !host.isEmpty(); }
    // 127.x.x.x, ::1 or localhost: the server's files are this machine's files.
    bool isLoopback() const;

    // Throws AppError for the URL forms ("inet://..."), which the backup does not handle.
    static DatabaseLocation parse(const QString& connectionString);
};
