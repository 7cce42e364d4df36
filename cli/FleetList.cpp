#include "cli/FleetList.h"

#include "cli/TerminalText.h"
#include "data/AppError.h"
#include "data/DatabaseLocation.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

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
                if (i + 1 < line.size() && !line.at(i + 1).isSpace() && line.at(i + 1) != QLatin1Char('#')) {
                    split.problem = QStringLiteral("a closing quote must end its field");
                    return split;
                }
            }
        } else if (c == QLatin1Char('#')) {
            break;
        } else if (c.isSpace()) {
            if (inField)
                split.fields << field;
            field.clear();
            inField = false;
        } else if (c == QLatin1Char('"')) {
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
    if (quoted) {
        split.problem = QStringLiteral("a quote is not closed");
        return split;
    }
    if (inField)
        split.fields << field;
    return split;
}

QString labelProblem(const QString& label)
{
    if (label.contains(QLatin1Char('/')) || label.contains(QLatin1Char('\\')))
        return QStringLiteral("the label \"%1\" has a path separator; it names the office's backup file").arg(label);
    if (label == QStringLiteral(".") || label == QStringLiteral(".."))
        return QStringLiteral("the label \"%1\" cannot name a file").arg(label);
    // The label is printed as it is in the table and in file names: nothing in it may steer a terminal.
    for (const QChar c : label) {
        if (TerminalText::isEscaped(c.unicode()))
            return QStringLiteral("the label \"%1\" has a control or text direction character")
                .arg(TerminalText::escaped(label));
        if (c.category() == QChar::Other_Control || c == QLatin1Char(':'))
            return QStringLiteral("the label \"%1\" has a character that cannot stand in a file name").arg(label);
    }
    return {};
}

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

QString databaseIdentity(const QString& connectionString)
{
    DatabaseLocation location;
    try {
        location = DatabaseLocation::parse(connectionString);
    } catch (const AppError&) {
        return connectionString;
    }
    // A bare name is an alias or a file in the current folder: compared as spelled.
    if (!location.isServer())
        return location.path.contains(QLatin1Char('/')) ? QDir::cleanPath(QFileInfo(location.path).absoluteFilePath())
                                                        : location.path;
    QString host = location.host.toLower();
    if (host.endsWith(QStringLiteral("/3050")))
        host.chop(5);
    if (host == QStringLiteral("localhost"))
        host = QStringLiteral("127.0.0.1");
    return host + QLatin1Char(':') + location.path;
}

std::vector<FleetOffice> parseFleetList(const QByteArray& content, const QString& fileName)
{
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
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        const SplitLine split = splitFields(line);
        if (!split.problem.isEmpty())
            throw FleetListError{atLine(fileName, lineNumber, split.problem)};
        if (split.fields.isEmpty())
            continue;
        if (split.fields.size() < 2 || split.fields.size() > 3)
            throw FleetListError{atLine(fileName, lineNumber,
                                        QStringLiteral("expected LABEL CONNSTR [PASSWORD_VARIABLE], found %1 fields")
                                            .arg(split.fields.size()))};
        FleetOffice office;
        office.label = split.fields.at(0);
        office.connectionString = split.fields.at(1);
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
        if (const auto seen = labels.constFind(office.label); seen != labels.cend())
            throw FleetListError{
                atLine(fileName, lineNumber,
                       QStringLiteral("the label \"%1\" is already used on line %2").arg(office.label).arg(*seen))};
        const QString identity = databaseIdentity(office.connectionString);
        if (const auto seen = databases.constFind(identity); seen != databases.cend())
            throw FleetListError{atLine(fileName, lineNumber,
                                        QStringLiteral("the database %1 is already listed on line %2")
                                            .arg(office.connectionString)
                                            .arg(*seen))};
        labels.insert(office.label, lineNumber);
        databases.insert(identity, lineNumber);
        offices.push_back(office);
    }
    if (offices.empty())
        throw FleetListError{QStringLiteral("%1: the list names no database").arg(QDir::toNativeSeparators(fileName))};
    return offices;
}
