#include "models/ModelsExport.h"

#include "data/AppError.h"
#include "data/CheckedFile.h"
#include "data/CountedWord.h"
#include "data/LocalFiles.h"
#include "data/Prompt.h"
#include "data/RegionalSettings.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "models/FormText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ibase.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString kScriptHeader = QStringLiteral(
    "/* Standard models (MODELS, MODELS2SIDES, MODELS2TAXES, MODELS2DETAIL). UPDATE OR INSERT by key, nothing is "
    "deleted. MODELS.SADARZANIE is set by the program from mSad. */");
const QString kContentsColumn = QStringLiteral("SADARZANIE");
const QString kBackupSuffix = QStringLiteral(".before_export");

struct ExportTable
{
    const char* name;
    const char* key;
};

// The key text is both the sort order of the query and the MATCHING list of every statement.
constexpr ExportTable kExportTables[] = {
    {"MODELS", "ID"},
    {"MODELS2SIDES", "ID, NR"},
    {"MODELS2TAXES", "ID, NR"},
    {"MODELS2DETAIL", "ID, NR"},
};

struct StandardModelsSet
{
    QStringList script;
    QStringList contents;
    int statementCount = 0;
};

QString trimmedName(const QString& name)
{
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && name.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && name.at(end - 1).unicode() <= 32)
        --end;
    return name.mid(begin, end - begin);
}

bool equalsIgnoringAsciiCase(const QString& text, const QString& upperAscii)
{
    if (text.size() != upperAscii.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t unit = text.at(i).unicode();
        if (unit >= u'a' && unit <= u'z')
            unit = char16_t(unit - u'a' + u'A');
        if (unit != upperAscii.at(i).unicode())
            return false;
    }
    return true;
}

QString quoted(QString text)
{
    text.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString twoDigits(int value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

QString datePattern(const QDate& date)
{
    return QString::number(date.year()).rightJustified(4, QLatin1Char('0')) + QLatin1Char('-') + twoDigits(date.month())
           + QLatin1Char('-') + twoDigits(date.day());
}

QString timePattern(const QTime& time)
{
    const QChar separator = RegionalSettings::timeSeparator();
    return twoDigits(time.hour()) + separator + twoDigits(time.minute()) + separator + twoDigits(time.second());
}

QString numberLiteral(const Field& column, double value)
{
    // Firebird refuses to compute infinities, but a client can still store one; the import could not read it back.
    if (!std::isfinite(value))
        throw AppError(QStringLiteral("Стойността на ") + trimmedName(column.name())
                       + QStringLiteral(" не е крайно число: ") + formatExportNumber(value));
    return formatExportNumber(value);
}

void readTable(Statement& statement, const ExportTable& table, StandardModelsSet& set)
{
    const QString tableName = QString::fromLatin1(table.name);
    const QString key = QString::fromLatin1(table.key);
    statement.close();
    statement.setSql(QStringLiteral("select * from ") + tableName + QStringLiteral(" order by ") + key);
    statement.execute();
    if (!statement.eof()) {
        QStringList columnNames;
        int contentsColumn = -1;
        for (int i = 0; i < statement.columnCount(); ++i) {
            columnNames.append(trimmedName(statement.field(i).name()));
            if (tableName == QLatin1String("MODELS") && contentsColumn < 0
                && equalsIgnoringAsciiCase(columnNames.last(), kContentsColumn))
                contentsColumn = i;
        }
        const QString head = QStringLiteral("UPDATE OR INSERT INTO ") + tableName + QStringLiteral(" (")
                             + columnNames.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (");
        const QString tail = QStringLiteral(") MATCHING (") + key + QStringLiteral(");");
        while (!statement.eof()) {
            QString line = head;
            for (int i = 0; i < statement.columnCount(); ++i) {
                if (i > 0)
                    line += QStringLiteral(", ");
                const Field column = statement.field(i);
                if (i == contentsColumn) {
                    // The script leaves the contents NULL; the import fills them from the contents list.
                    line += QStringLiteral("NULL");
                    if (!column.isNull()) {
                        set.contents.append(statement.fieldByName(QStringLiteral("ID")).asString() + QLatin1Char(':')
                                            + QString::fromLatin1(column.asBytes().toHex().toUpper()));
                    }
                } else {
                    line += SqlLiteral(column);
                }
            }
            line += tail;
            set.script.append(line);
            ++set.statementCount;
            statement.next();
        }
    }
    statement.close();
    set.script.append(QStringLiteral("COMMIT;"));
}

// Refuses a column of a type that only a version 4 server has (DECFLOAT 24/25, INT128 26, TIME and TIMESTAMP WITH
// TIME ZONE 28/29 and their extended forms 30/31), read from the tables' own column types: the connection reads
// them in their legacy forms, where a DECFLOAT becomes a double, a time zone is lost and an INT128 may overflow, so
// their values would go into the form file changed. One query for all four tables, before any row is read.
void refuseVersion4Columns(Statement& statement)
{
    QStringList tables;
    QString order = QStringLiteral("case rf.rdb$relation_name");
    int position = 0;
    for (const ExportTable& table : kExportTables) {
        tables << quoted(QString::fromLatin1(table.name));
        order += QStringLiteral(" when %1 then %2").arg(quoted(QString::fromLatin1(table.name))).arg(position++);
    }
    order += QStringLiteral(" end");
    statement.close();
    statement.setSql(
        QStringLiteral("select rf.rdb$field_name from rdb$relation_fields rf "
                       "join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
                       "where rf.rdb$relation_name in (%1) and f.rdb$field_type in (24, 25, 26, 28, 29, 30, 31) "
                       "order by %2, rf.rdb$field_position")
            .arg(tables.join(QStringLiteral(", ")), order));
    statement.execute();
    const QString column = statement.eof() ? QString() : trimmedName(statement.field(0).asString());
    statement.close();
    if (!column.isEmpty())
        throw AppError(QStringLiteral("Unsupported type: ") + column);
}

StandardModelsSet readStandardModels(TDM& dm)
{
    Statement statement(dm.IBD, dm.IBT);
    if (!dm.IBT.active())
        dm.IBT.start();
    refuseVersion4Columns(statement);
    StandardModelsSet set;
    set.script.append(kScriptHeader);
    for (const ExportTable& table : kExportTables)
        readTable(statement, table, set);
    return set;
}

QString listText(const QStringList& lines)
{
    qsizetype length = 0;
    for (const QString& line : lines)
        length += line.size() + 2;
    QString text;
    text.reserve(length);
    for (const QString& line : lines) {
        text += line;
        text += QStringLiteral("\r\n");
    }
    return text;
}

QString fileError(const QString& path, const QString& action, const QString& cause)
{
    return QStringLiteral("Файлът ") + QDir::toNativeSeparators(path) + QStringLiteral(" не може да се ") + action
           + QStringLiteral(": ") + cause;
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(fileError(path, QStringLiteral("прочете"), file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw AppError(fileError(path, QStringLiteral("прочете"), file.errorString()));
    return bytes;
}

// A developers' build links Main.form beside the program to the source tree's file: the new content has to
// reach that file, and the link has to stay a link.
// Only a link of the user's own is followed: one that someone else planted there could point anywhere.
QString linkTarget(const QString& path)
{
    QFileInfo info(path);
    for (int depth = 0; info.isSymLink(); ++depth) {
        if (depth == 40)
            throw AppError(fileError(path, QStringLiteral("запише"), qt_error_string(ELOOP)));
#ifdef Q_OS_UNIX
        struct stat link = {};
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &link) != 0)
            throw AppError(fileError(path, QStringLiteral("запише"), qt_error_string(errno)));
        if (link.st_uid != ::geteuid())
            throw AppError(fileError(path, QStringLiteral("запише"),
                                     QStringLiteral("%1 е връзка на друг потребител")
                                         .arg(QDir::toNativeSeparators(info.filePath()))));
#endif
        info.setFile(info.symLinkTarget());
    }
    return info.filePath();
}

// The file's own read-only mode counts even where the user could replace it (root, or a writable folder),
// since the new content arrives by renaming a temporary file over it.
void checkWritable(const QString& path)
{
    const QFileInfo info(path);
    const QFileDevice::Permissions writeBits =
        QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
#ifdef Q_OS_UNIX
    // The system's own reason: a read-only file system is not a matter of permissions.
    if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
        throw AppError(fileError(path, QStringLiteral("запише"), qt_error_string(errno)));
#endif
    if (!info.isWritable() || !(info.permissions() & writeBits))
        throw AppError(fileError(path, QStringLiteral("запише"), qt_error_string(EACCES)));
}

// The form file keeps its mode (it lives in a source tree), and its previous content gets the same.
mode_t formFileMode(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw AppError(fileError(path, QStringLiteral("запише"), qt_error_string(errno)));
    return info.st_mode & 07777;
}

// Until commit() the old content stays in place: a failed write leaves the file whole.
void writeAndCommit(CheckedFile& file, const QByteArray& bytes)
{
    file.write(bytes);
    file.commit();
}

}  // namespace

QString formSourcePathBesideProgram()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kFormFileName);
}

QString formatExportNumber(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");

    // d.dddddddddddddde±x: the value rounded once to 15 significant digits, independent of the C locale.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    const char* p = buffer;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    QString digits;
    for (; p != result.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9')
            digits += QLatin1Char(*p);
    }
    // After the "e": a sign and at least two digits.
    int exponent = 0;
    const bool negativeExponent = p != result.ptr && p + 1 != result.ptr && p[1] == '-';
    for (const char* e = p; e != result.ptr; ++e) {
        if (*e >= '0' && *e <= '9')
            exponent = exponent * 10 + (*e - '0');
    }
    exponent = (negativeExponent ? -exponent : exponent) + 1;
    while (digits.endsWith(QLatin1Char('0')))
        digits.chop(1);
    if (digits.isEmpty())
        return QStringLiteral("0");

    QString text = negative ? QStringLiteral("-") : QString();
    if (exponent >= -3 && exponent <= 15) {
        if (exponent <= 0)
            text += QStringLiteral("0.") + QString(-exponent, QLatin1Char('0')) + digits;
        else if (digits.size() <= exponent)
            text += digits + QString(exponent - digits.size(), QLatin1Char('0'));
        else
            text += digits.left(exponent) + QLatin1Char('.') + digits.mid(exponent);
    } else {
        text += digits.at(0);
        if (digits.size() > 1)
            text += QLatin1Char('.') + digits.mid(1);
        text += QLatin1Char('E') + QString::number(exponent - 1);
    }
    return text;
}

QString SqlLiteral(const Field& column)
{
    if (column.isNull())
        return QStringLiteral("NULL");
    switch (column.type()) {
    case SQL_VARYING:
    case SQL_TEXT:
        return quoted(column.asString());
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_D_FLOAT:
        return numberLiteral(column, column.asDouble());
    case SQL_LONG:
    case SQL_SHORT:
    case SQL_INT64:
        if (column.scale() == 0)
            return QString::number(column.asInt64());
        return numberLiteral(column, column.asDouble());
    case SQL_TIMESTAMP: {
        const QDateTime stamp = column.asDateTime();
        return quoted(datePattern(stamp.date()) + QLatin1Char(' ') + timePattern(stamp.time()));
    }
    case SQL_TYPE_TIME:
        return quoted(timePattern(column.asDateTime().time()));
    case SQL_TYPE_DATE:
        return quoted(datePattern(column.asDateTime().date()));
    default:
        throw AppError(QStringLiteral("Unsupported type: ") + trimmedName(column.name()));
    }
}

bool exportStandardModels(TDM& dm, Prompt& prompt, const QString& formPath)
{
    if (!QFileInfo(formPath).isFile()) {
        // The window's own text for the file beside the program; a form file named by the user is named back.
        prompt.error(formPath == formSourcePathBesideProgram()
                         ? QStringLiteral("Не е намерен Main до програмата.")
                         : QStringLiteral("Не е намерен файлът %1.").arg(QDir::toNativeSeparators(formPath)));
        return false;
    }
    try {
        const StandardModelsSet set = readStandardModels(dm);

        const QByteArray originalBytes = readWholeFile(formPath);
        QString formSource = formTextFromBytes(originalBytes);
        ReplaceMemoLines(formSource, QStringLiteral("mModels"), listText(set.script));
        ReplaceMemoLines(formSource, QStringLiteral("mSad"), listText(set.contents));
        const QByteArray newBytes = formTextToBytes(formSource);

        // Both files are replaced by renaming a finished temporary file over them; the form file is opened
        // first, so that a form file that cannot be written leaves an earlier backup as it was.
        const QString target = linkTarget(formPath);
        checkWritable(target);
        const mode_t mode = formFileMode(target);
        CheckedFile formFile(target, CheckedFile::Existing::Replace, mode);
        // The copy of the previous form holds the office's models: owner-only, whatever the form file's mode.
        CheckedFile backup(formPath + kBackupSuffix, CheckedFile::Existing::Replace);
        writeAndCommit(backup, originalBytes);
        writeAndCommit(formFile, newBytes);

        prompt.message(
            QStringLiteral("Стандартните модели са записани в Main (")
            + counted(set.statementCount, QStringLiteral("ред"), QStringLiteral("реда")) + QStringLiteral(", ")
            + counted(set.contents.size(), QStringLiteral("блоб"), QStringLiteral("блоба")) + QStringLiteral(").")
            + QLatin1Char('\r') + QStringLiteral("Презаредете Main в IDE (Reload) и направете Build."));
        return true;
    } catch (const AppError& e) {
        prompt.message(commandFailureText(e.text()));
    } catch (const std::exception& e) {
        prompt.message(commandFailureText(QString::fromLocal8Bit(e.what())));
    }
    return false;
}
