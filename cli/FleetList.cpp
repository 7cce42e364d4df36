/*
 * Turns the bytes of a fleet list file into offices. It checks that the bytes are UTF-8 text,
 * splits each line into blank-separated or double-quoted fields, and validates the label,
 * connection string and password variable of each office. Two hashes map each label and each
 * databaseIdentity to the line where it first appeared, so a repeat is rejected and both lines are
 * named. databaseIdentity rewrites a connection string, in URL or DatabaseLocation form, so that
 * different spellings of one database compare equal. Every problem throws FleetListError, its text
 * prefixed by the file name and, where there is one, the line.
 */
#include "cli/FleetList.h"

#include "cli/TerminalText.h"
#include "data/AppError.h"
#include "data/DatabaseLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>

namespace {

QString atLine(const QString& fileName, int line, const QString& text)
{
    return QStringLiteral("%1, line %2: %3").arg(QDir::toNativeSeparators(fileName)).arg(line).arg(text);
}

// The fields of one line, or the reason it cannot be read.
struct SplitLine
{
    QStringList fields;
    QString problem;
};

// A small state machine: inField records that a field has begun, so an empty quoted "" still
// yields an empty field; quoted records that we are inside quotes. For example, a "b ""c""" # x
// gives the two fields a and b "c".
SplitLine splitFields(const QString& line)
{
    SplitLine split;
    QString field;
    bool inField = false;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c != QLatin1Char('"')) {
                field += c;
            } else if (i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else {
                quoted = false;
                // After a closing quote only a blank, '#' or the end of the line may follow, so
                // "a"b is rejected rather than joined into one field.
                if (i + 1 < line.size() && !line.at(i + 1).isSpace() && line.at(i + 1) != QLatin1Char('#')) {
                    split.problem = QStringLiteral("a closing quote must end its field");
                    return split;
                }
            }
        } else if (c == QLatin1Char('#')) {
            // '#' ends the line only outside quotes; inside them the quoted branch keeps it as
            // text.
            break;
        } else if (c.isSpace()) {
            // Pushes only a started field, so a run of blanks adds no empty fields.
            if (inField)
                split.fields << field;
            field.clear();
            inField = false;
        } else if (c == QLatin1Char('"')) {
            // A quote in the middle of a bare field, as in ab"c, is an error rather than the start
            // of quoting.
            if (inField) {
                split.problem = QStringLiteral("a quote inside a field that does not start with one");
                return split;
            }
            inField = true;
            quoted = true;
        } else {
            inField = true;
            field += c;
        }
    }
    // An open quote at the end of the line cannot continue onto the next line.
    if (quoted) {
        split.problem = QStringLiteral("a quote is not closed");
        return split;
    }
    if (inField)
        split.fields << field;
    return split;
}

// A label names its office's backup "LABEL-YYYYMMDD-HHMMSS-NN.fbk", written first as that name with
// ".XXXXXXXX.partial": all of it must fit in one file name (NAME_MAX).
constexpr qsizetype kLongestLabelBytes = 255 - qsizetype(sizeof "-YYYYMMDD-HHMMSS-NN.fbk.XXXXXXXX.partial") + 1;
// The system takes no single argument of a command line longer than this (MAX_ARG_STRLEN), its end byte included.
constexpr qsizetype kLongestArgumentBytes = 131072 - 1;

// Returns an empty string for a usable label, otherwise the first reason it cannot be used.
QString labelProblem(const QString& label)
{
    if (label.isEmpty())
        return QStringLiteral("the label is empty");
    // encodeName gives the bytes the file system sees. sizeof counts the stamp's 40 characters
    // plus its end byte, so the limit is 255 - 41 + 1 = 215: a 216-byte label with its 40-byte
    // stamp exceeds 255.
    if (const qsizetype bytes = QFile::encodeName(label).size(); bytes > kLongestLabelBytes)
        return QStringLiteral("the label is %1 bytes long; a backup file's name takes at most %2")
            .arg(bytes)
            .arg(kLongestLabelBytes);
    if (label.contains(QLatin1Char('/')) || label.contains(QLatin1Char('\\')))
        return QStringLiteral("the label \"%1\" has a path separator; it names the office's backup file").arg(label);
    if (label == QStringLiteral(".") || label == QStringLiteral(".."))
        return QStringLiteral("the label \"%1\" cannot name a file").arg(label);
    // The label is printed as it is in the table and in file names: nothing in it may steer a terminal.
    for (const QChar c : label) {
        // The message escapes the label, so printing it cannot itself steer the terminal.
        if (TerminalText::isEscaped(c.unicode()))
            return QStringLiteral("the label \"%1\" has a control or text direction character")
                .arg(TerminalText::escaped(label));
        if (c.category() == QChar::Other_Control || c == QLatin1Char(':'))
            return QStringLiteral("the label \"%1\" has a character that cannot stand in a file name").arg(label);
    }
    return {};
}

// Accepts only ASCII letters, digits and '_', not starting with a digit: "PW_2" passes, while
// "2PW" and a name with a non-ASCII letter fail.
bool isVariableName(const QString& name)
{
    if (name.isEmpty() || name.at(0).isDigit())
        return false;
    for (const QChar c : name) {
        if (!(c == QLatin1Char('_') || (c.unicode() < 128 && c.isLetterOrNumber())))
            return false;
    }
    return true;
}

}  // namespace

namespace {

// Loopback addresses, "localhost.localdomain", and this machine's host name in full or its first
// dot-separated part. The comparison ignores case, and an empty host name of the machine matches
// nothing.
bool isThisMachine(const QString& host)
{
    if (DatabaseLocation{host, QString()}.isLoopback())
        return true;
    const QString name = host.toLower();
    const QString machine = QSysInfo::machineHostName().toLower();
    return name == QStringLiteral("localhost.localdomain") || (!machine.isEmpty() && name == machine)
           || (!machine.isEmpty() && name == machine.section(QLatin1Char('.'), 0, 0));
}

}  // namespace

QString databaseIdentity(const QString& connectionString)
{
    QString host;
    QString path;
    // The client library's URL form: "inet://host[:port]/path", the host's port after a colon.
    static const QRegularExpression url(QStringLiteral("^inet[46]?://([^/]*)/(.*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    // The URL's host part can carry a port after a colon.
    if (const QRegularExpressionMatch match = url.match(connectionString); match.hasMatch()) {
        host = match.captured(1);
        path = match.captured(2);
        const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
        // Only a colon after the last ']' separates the port, so the colons inside "[::1]" stay.
        // It becomes '/' so the sections below split the host from the port: "Srv:3051" gives
        // "Srv/3051".
        if (colon > 0 && colon > host.lastIndexOf(QLatin1Char(']')))
            host[colon] = QLatin1Char('/');
    } else {
        DatabaseLocation location;
        try {
            location = DatabaseLocation::parse(connectionString);
        } catch (const AppError&) {
            // A string the parser rejects stays its own identity, compared exactly as written.
            return connectionString;
        }
        host = location.host;
        path = location.path;
    }
    // A bare name is an alias (compared as spelled) or, with a folder, a file of this machine.
    if (host.isEmpty()) {
        // With no host and no '/', the path is an alias and is returned as spelled.
        if (!path.contains(QLatin1Char('/')))
            return path;
        // A path without a host is opened on this machine, so it is made absolute against the
        // current directory.
        host = QStringLiteral("127.0.0.1");
        path = QFileInfo(path).absoluteFilePath();
    }
    QString name = host.section(QLatin1Char('/'), 0, 0).toLower();
    QString port = host.section(QLatin1Char('/'), 1);
    // The default port is dropped, so "srv" and "srv/3050" compare equal.
    if (port == QStringLiteral("3050") || port == QStringLiteral("gds_db"))
        port.clear();
    // The brackets go before isThisMachine, which then sees "::1" rather than "[::1]".
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (isThisMachine(name))
        name = QStringLiteral("127.0.0.1");
    // The server opens a path after resolving "." and ".." and repeated separators; an alias stays as spelled.
    if (path.startsWith(QLatin1Char('/')))
        path = QDir::cleanPath(path);
    return name + (port.isEmpty() ? QString() : QLatin1Char('/') + port) + QLatin1Char(':') + path;
}

std::vector<FleetOffice> parseFleetList(const QByteArray& content, const QString& fileName)
{
    // A NUL byte marks a binary file before any decoding is tried.
    if (content.contains('\0'))
        throw FleetListError{QStringLiteral("%1: not a text file").arg(QDir::toNativeSeparators(fileName))};
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(content);
    if (decoder.hasError())
        throw FleetListError{
            QStringLiteral("%1: not UTF-8 text (save the list as UTF-8)").arg(QDir::toNativeSeparators(fileName))};

    std::vector<FleetOffice> offices;
    QHash<QString, int> labels;
    QHash<QString, int> databases;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNumber = static_cast<int>(i + 1);
        QString line = lines.at(i);
        // Accepts CRLF line ends as well as LF.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A byte order mark is dropped only at the very start of the file.
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        const SplitLine split = splitFields(line);
        if (!split.problem.isEmpty())
            throw FleetListError{atLine(fileName, lineNumber, split.problem)};
        // Blank lines and lines holding only a comment are skipped.
        if (split.fields.isEmpty())
            continue;
        if (split.fields.size() < 2 || split.fields.size() > 3)
            throw FleetListError{atLine(fileName, lineNumber,
                                        QStringLiteral("expected LABEL CONNSTR [PASSWORD_VARIABLE], found %1 fields")
                                            .arg(split.fields.size()))};
        for (const QString& field : split.fields) {
            // Each field is measured in UTF-8 bytes against the limit of one command-line
            // argument, 131071 bytes.
            if (const qsizetype bytes = field.toUtf8().size(); bytes > kLongestArgumentBytes)
                throw FleetListError{atLine(fileName, lineNumber,
                                            QStringLiteral("a field of %1 bytes is longer than a command line takes "
                                                           "(%2)")
                                                .arg(bytes)
                                                .arg(kLongestArgumentBytes))};
        }
        FleetOffice office;
        office.label = split.fields.at(0);
        office.connectionString = split.fields.at(1);
        // Without a third field the password comes from ISC_PASSWORD.
        office.passwordVariable = split.fields.size() == 3 ? split.fields.at(2) : QStringLiteral("ISC_PASSWORD");
        office.line = lineNumber;

        if (const QString problem = labelProblem(office.label); !problem.isEmpty())
            throw FleetListError{atLine(fileName, lineNumber, problem)};
        if (office.connectionString.isEmpty())
            throw FleetListError{atLine(fileName, lineNumber, QStringLiteral("the connection string is empty"))};
        if (!isVariableName(office.passwordVariable))
            throw FleetListError{atLine(
                fileName, lineNumber,
                QStringLiteral("\"%1\" is not the name of an environment variable").arg(office.passwordVariable))};
        // Labels are compared exactly, so "North" and "north" are two different offices.
        if (const auto seen = labels.constFind(office.label); seen != labels.cend())
            throw FleetListError{
                atLine(fileName, lineNumber,
                       QStringLiteral("the label \"%1\" is already used on line %2").arg(office.label).arg(*seen))};
        const QString identity = databaseIdentity(office.connectionString);
        if (const auto seen = databases.constFind(identity); seen != databases.cend()) {
            QString earlier;
            // Looks up the earlier office by its line, so the error shows both spellings of the
            // same database.
            for (const FleetOffice& listed : offices) {
                if (listed.line == *seen)
                    earlier = listed.connectionString;
            }
            throw FleetListError{atLine(fileName, lineNumber,
                                        QStringLiteral("the database %1 is already listed on line %2 as %3")
                                            .arg(office.connectionString)
                                            .arg(*seen)
                                            .arg(earlier))};
        }
        // A label and a database are recorded only after every check on the line has passed.
        labels.insert(office.label, lineNumber);
        databases.insert(identity, lineNumber);
        offices.push_back(office);
    }
    // A file of nothing but comments and blank lines is an error, not an empty fleet.
    if (offices.empty())
        throw FleetListError{QStringLiteral("%1: the list names no database").arg(QDir::toNativeSeparators(fileName))};
    return offices;
}
