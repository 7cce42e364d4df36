#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// One office of a fleet list: what the list file says about it.
struct FleetOffice
{
    // Names the office in every output and its backup file; no path separators.
    QString label;
    QString connectionString;
    // The environment variable that holds the office's password; the password itself never stands in the list.
    QString passwordVariable;
    // The office's line in the list file, 1-based.
    int line = 0;
};

// A list that cannot be used; the text names the file and the line.
struct FleetListError
{
    QString text;
};

// Reads a fleet list: one database a line, "LABEL CONNSTR [PASSWORD_VARIABLE]", fields separated by blanks or tabs.
// A field with blanks goes in double quotes, a double quote inside it is written twice. "#" outside quotes starts
// a comment; blank lines are skipped. The file is UTF-8 text. Throws FleetListError for a line that cannot be read,
// a label that is empty or could not name a file (with its backup's stamp), a field longer than a command line
// takes, a duplicate label, the same database twice (databaseIdentity), or a list without offices.
// fileName only names the file in the error texts.
std::vector<FleetOffice> parseFleetList(const QByteArray& content, const QString& fileName);

// The connection string in a form where two names of the same database compare equal: "inet://host:port/path" as
// "host/port:path", the host lowercased without the default port, every name of this machine (its host name,
// localhost, 127.x.x.x, ::1) and a path of the embedded engine as 127.0.0.1, an absolute path without "." or ".."
// or repeated separators. An alias stays as spelled: only its server knows the file.
QString databaseIdentity(const QString& connectionString);
QString databaseIdentity(const QString& connectionString);
