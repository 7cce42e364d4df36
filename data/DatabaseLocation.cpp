/*
 * Splits a connection string into a server host and a database path the way the client library
 * does, and tells whether a host names this machine. parse() refuses URL forms and then picks the
 * colon that ends the host; isLoopback() strips the port and IPv6 brackets before comparing names.
 */
#include "data/DatabaseLocation.h"

#include "data/AppError.h"

#include <QRegularExpression>

bool DatabaseLocation::isLoopback() const
{
    // Keeps only the part before "/" and lowercases it, so "LOCALHOST/3051" compares as
    // "localhost".
    QString name = host.section(QLatin1Char('/'), 0, 0).toLower();
    // "[::1]" becomes "::1" so it can equal the IPv6 loopback.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    static const QRegularExpression loopbackIpv4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return name == QLatin1String("localhost") || name == QLatin1String("::1") || loopbackIpv4.match(name).hasMatch();
}

DatabaseLocation DatabaseLocation::parse(const QString& connectionString)
{
    static const QRegularExpression urlForm(QStringLiteral("^[A-Za-z][A-Za-z0-9]*://"));
    if (urlForm.match(connectionString).hasMatch())
        throw AppError(
            QStringLiteral("Връзката %1 не се поддържа за архивиране; използвайте сървър:път").arg(connectionString));

    // The client library's own split: the first ":" (after a bracketed IPv6 address) ends the host, unless nothing
    // stands before or after it.
    qsizetype colon = -1;
    // In "[::1]:/db" the search starts after "]", so the address's own colons do not end the host;
    // with no "]" the colon stays -1 and the whole string is a path.
    if (connectionString.startsWith(QLatin1Char('['))) {
        const qsizetype bracket = connectionString.indexOf(QLatin1Char(']'));
        if (bracket > 0)
            colon = connectionString.indexOf(QLatin1Char(':'), bracket + 1);
    } else {
        colon = connectionString.indexOf(QLatin1Char(':'));
    }
    // A colon first (":/db") or last ("db:") leaves the string whole for the embedded engine.
    if (colon <= 0 || colon == connectionString.size() - 1)
        return {QString(), connectionString};
#ifdef Q_OS_WIN
    // In "C:/data/x.fdb" the colon sits at 1, so the letter is a drive.
    if (colon == 1)
        return {QString(), connectionString};
#endif
    // "srv/3050:/db/x.fdb" gives host "srv/3050" and path "/db/x.fdb".
    return {connectionString.left(colon), connectionString.mid(colon + 1)};
}
