/*
 * Imports the standard models into the connected database: the models script runs through
 * ScriptRunner, then each contents line is written into MODELS.SADARZANIE, either in EXECUTE BLOCK
 * groups or one line at a time. importStandardModels checks that the script is present, asks for
 * confirmation, runs the optional preparation, and checks the script's tables, columns and
 * literals against the catalog. Only then does it run the script and the contents in dm.IBT,
 * followed by a retaining commit. Before each stage it sets report.failedStage, so an exception
 * leaves that field naming the stage that threw. recordModelsImportFailure then copies the
 * exception's details into the report, and the uncommitted work is rolled back.
 * runModelsImportHeld runs only the two writing stages, with commits held, and leaves both commit
 * and rollback to its caller.
 */
#include "models/ModelsImport.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/Prompt.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsComparison.h"
#include "update/DataStatement.h"
#include "update/ScriptError.h"
#include "update/ScriptRunner.h"

#include <QRegularExpression>

#include <ibase.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

// The check is case-sensitive; a script without this text gives Outcome NotEmbedded before any
// prompt or database work.
const QString kPresenceText = QStringLiteral("UPDATE OR INSERT INTO MODELS");
const QString kNotEmbedded = QStringLiteral("Скриптът със стандартните модели не е вграден в модула.");
const QString kWarning = QStringLiteral(
    "Ще бъдат ПРЕЗАПИСАНИ всички макети (модели) със стандартните. Всички ваши промени в тях, в таксите и в "
    "страните им ще бъдат ЗАГУБЕНИ.\r\rПреди да продължите направете резервно копие на базата. Продължавате ли?");
const QString kSuccess = QStringLiteral("Стандартните модели са заредени УСПЕШНО");
// writeContentsGroup renames the two parameters by plain text replacement of ":ablob" and ":aid",
// so these exact spellings must stay in this text.
const QString kContentsSql = QStringLiteral("update models set sadarzanie = :ablob where id = :aid");

// Accepts both letter cases and gives -1 for any other character; parseContentsLine stops at the
// first -1.
int hexDigit(QChar c)
{
    const char16_t unit = c.unicode();
    if (unit >= u'0' && unit <= u'9')
        return unit - u'0';
    if (unit >= u'A' && unit <= u'F')
        return unit - u'A' + 10;
    if (unit >= u'a' && unit <= u'f')
        return unit - u'a' + 10;
    return -1;
}

// The table a data statement of the models script writes, for the report only.
QString writtenTable(const QString& statementText)
{
    // Gives an empty name for a statement that readDataStatement does not recognise, so such a
    // statement is never listed in committedTables.
    const std::optional<DataStatement> statement = readDataStatement(statementText);
    return statement ? statement->table : QString();
}

// Tracks the tables written since the last COMMIT. A COMMIT or COMMIT RETAINING moves them into
// report.committedTables, each table once, and a rollback drops them. When a statement fails with
// an unknown commit outcome, the pending tables become report.uncertainTables before the error is
// rethrown.
void runModelsScript(TDM& dm, const QString& modelsScript, ModelsImportReport& report, Delivery delivery,
                     bool holdCommits = false)
{
    ScriptRunner IBScript(dm.IBD, dm.IBT);
    QStringList uncommitted;
    // The lambda holds uncommitted and report by reference; both outlive execute(), which is the
    // only call that invokes it.
    IBScript.afterStatement = [&](const ScriptStatement& statement, qint64) {
        switch (statement.kind) {
        case StatementKind::Data: {
            const QString table = writtenTable(statement.text);
            if (!table.isEmpty() && !uncommitted.contains(table))
                uncommitted.append(table);
            break;
        }
        case StatementKind::Commit:
        case StatementKind::CommitRetaining:
            for (const QString& table : std::as_const(uncommitted)) {
                if (!report.committedTables.contains(table))
                    report.committedTables.append(table);
            }
            uncommitted.clear();
            break;
        case StatementKind::Rollback:
        case StatementKind::RollbackRetaining:
            uncommitted.clear();
            break;
        default:
            break;
        }
    };
    // The rows each statement changed are of no use here, and counting them costs a round trip per statement.
    IBScript.setCountRows(false);
    IBScript.setDelivery(delivery);
    IBScript.setHoldCommits(holdCommits);
    IBScript.setScript(modelsScript);
    try {
        IBScript.execute();
    } catch (const ScriptStatementError& e) {
        if (e.commitOutcomeUnknown())
            report.uncertainTables = uncommitted;
        throw;
    }
}

// IBSQL is closed after every line and also when a line fails.
class StatementCloser
{
public:
    // The destructor swallows any error from close(), so a failing close never replaces the
    // exception being unwound and never terminates the program.
    explicit StatementCloser(Statement& statement) : m_statement(statement) {}
    ~StatementCloser()
    {
        try {
            m_statement.close();
        } catch (...) {
        }
    }
    StatementCloser(const StatementCloser&) = delete;
    StatementCloser& operator=(const StatementCloser&) = delete;

private:
    Statement& m_statement;
};

// Cut off or cancelled, the lines with the server were refused by nobody: none of them is named as failed.
void markInFlight(ModelsImportReport& report, int firstLine, int lastLine)
{
    // Zero, so the report names no single refused line and names the range of lines that were
    // under way instead.
    report.contentsLine = 0;
    report.firstLineInFlight = firstLine;
    report.lastLineInFlight = lastLine;
}

// One contents line as the program carries it out one by one: IBSQL set up and prepared anew, the value written
// into a blob of its own.
void writeContentsLine(TDM& dm, const ContentsLine& line, int lineNumber, ModelsImportReport& report)
{
    // dm.IBSQL is shared with checkImportSchema and is closed and prepared again for each line. A
    // non-integer ID throws AppError from parseModelId after contentsLine is already set, so the
    // report names that line. contentsWritten grows only after a successful execute.
    Statement& IBSQL = dm.IBSQL;
    report.contentsLine = lineNumber;
    try {
        IBSQL.close();
        IBSQL.setSql(kContentsSql);
        IBSQL.prepare();
        IBSQL.setParamBlob(QStringLiteral("ABLOB"), line.value);
        IBSQL.setParamInt(QStringLiteral("AID"), parseModelId(line.idText));
        IBSQL.execute();
        IBSQL.close();
    } catch (const DbError& e) {
        if (ScriptStatementError::stopsInFlight(e))
            markInFlight(report, lineNumber, lineNumber);
        throw;
    }
    ++report.contentsWritten;
}

// The ID is parsed before grouping, so a grouped line cannot fail on its ID inside the block.
struct PendingContents
{
    int lineNumber = 0;
    ContentsLine line;
    int id = 0;
};

// A block of at most this many lines stays below the server's 256 tables per request (two for each UPDATE), and
// its values below the size of one request's parameters.
constexpr qsizetype kMaxGroupLines = 100;
// writeContents flushes before adding a line that would make the group 101 lines or more than
// 32768 bytes. For example, a 20000-byte value followed by a 15000-byte one gives 35000 > 32768,
// so the second value starts a new group.
constexpr qsizetype kMaxGroupBytes = 32 * 1024;

// The lines' statements in one EXECUTE BLOCK, in order; the block's parameters take the columns' own types, so the
// server converts each value as it converts the parameters of the statement alone. A refused block has undone
// itself: the lines then run again one by one, which names the failing line with the server's own text.
void writeContentsGroup(TDM& dm, const std::vector<PendingContents>& group, ModelsImportReport& report)
{
    // flush() also runs with nothing pending, for example at the end of the list or before a
    // one-by-one line.
    if (group.empty())
        return;
    QString header;
    QString body;
    std::vector<ImmediateValue> values;
    for (size_t i = 0; i < group.size(); ++i) {
        // Parameters are numbered from 1, and the values are pushed in the same order as the
        // markers: a group of two gives ABLOB1, AID1, ABLOB2, AID2.
        const QString n = QString::number(i + 1);
        header += (i == 0 ? QString() : QStringLiteral(", ")) + QStringLiteral("ABLOB") + n
                  + QStringLiteral(" TYPE OF COLUMN MODELS.SADARZANIE = ?, AID") + n
                  + QStringLiteral(" TYPE OF COLUMN MODELS.ID = ?");
        // The copy is needed because replace() changes the string it is called on, and
        // kContentsSql is const.
        body += QString(kContentsSql)
                    .replace(QStringLiteral(":ablob"), QStringLiteral(":ABLOB") + n)
                    .replace(QStringLiteral(":aid"), QStringLiteral(":AID") + n)
                + QStringLiteral(";\r\n");
        values.push_back(ImmediateValue::bytes(group[i].line.value));
        values.push_back(ImmediateValue::integer(group[i].id));
    }
    const QString block = QStringLiteral("EXECUTE BLOCK (") + header + QStringLiteral(")\r\nAS\r\nBEGIN\r\n") + body
                          + QStringLiteral("END");
    // Set to the group's first line in case the request fails with an exception other than
    // DbError, which leaves this function without any retry.
    report.contentsLine = group.front().lineNumber;
    try {
        dm.IBD.executeImmediate(dm.IBT, block, values);
    } catch (const DbError& e) {
        // A cut connection or a cancel is not retried line by line; the whole group's range of
        // lines is reported as under way.
        if (ScriptStatementError::stopsInFlight(e)) {
            markInFlight(report, group.front().lineNumber, group.back().lineNumber);
            throw;
        }
        // Each retried line adds to contentsWritten itself, so the return skips the group total
        // below and avoids counting those lines twice.
        for (const PendingContents& pending : group)
            writeContentsLine(dm, pending.line, pending.lineNumber, report);
        return;
    }
    report.contentsWritten += static_cast<int>(group.size());
}

// Turns the AppError of a bad ID into nullopt, which sends that line down the one-by-one path.
std::optional<int> modelIdOf(const QString& idText)
{
    try {
        return parseModelId(idText);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// Lines that parseContentsLine rejects are skipped, but line numbers still count every entry of
// the list, starting at 1. The flush lambda swaps the group out before writing, so group and
// groupBytes are already empty even when the write throws. The closer closes IBSQL on every exit.
void writeContents(TDM& dm, const QStringList& contentsLines, ModelsImportReport& report, Delivery delivery)
{
    StatementCloser closer(dm.IBSQL);
    std::vector<PendingContents> group;
    qsizetype groupBytes = 0;
    const auto flush = [&] {
        std::vector<PendingContents> lines;
        lines.swap(group);
        groupBytes = 0;
        writeContentsGroup(dm, lines, report);
    };
    for (qsizetype i = 0; i < contentsLines.size(); ++i) {
        std::optional<ContentsLine> line = parseContentsLine(contentsLines.at(i));
        if (!line)
            continue;
        const int lineNumber = static_cast<int>(i + 1);
        if (delivery == Delivery::Grouped) {
            const std::optional<int> id = modelIdOf(line->idText);
            // A bad ID and a value too large for a parameter take the one-by-one way, which fails or writes
            // them exactly as it always has.
            if (id && line->value.size() <= ImmediateValue::kMaxLength) {
                if (qsizetype(group.size()) == kMaxGroupLines || groupBytes + line->value.size() > kMaxGroupBytes)
                    flush();
                groupBytes += line->value.size();
                group.push_back({lineNumber, std::move(*line), *id});
                continue;
            }
            // Pending grouped lines are written before this one-by-one line, so the contents still
            // reach the server in list order.
            flush();
        }
        writeContentsLine(dm, *line, lineNumber, report);
    }
    flush();
    // Reset on success, so a later failure in the commit does not name a contents line.
    report.contentsLine = 0;
}

// What one statement of the models script writes: its table, and each column with the value given to it (empty
// where the value is not a plain literal).
struct WrittenColumns
{
    QString table;
    std::vector<std::pair<QString, QString>> columns;
};

// Gives nullopt for an unrecognised statement, a quoted table name, or a statement that is not
// plain. An INSERT whose column and value counts differ keeps its columns, each with an empty
// literal. A DELETE gives its table with no columns, so only that table's existence is checked.
std::optional<WrittenColumns> writtenColumns(const QString& statementText)
{
    const std::optional<DataStatement> statement = readDataStatement(statementText);
    // A quoted table name is left to the server.
    if (!statement || statement->table.startsWith(QLatin1Char('"')))
        return std::nullopt;
    WrittenColumns written{statement->table, {}};
    switch (statement->shape) {
    case DataStatement::Shape::Insert:
    case DataStatement::Shape::UpdateOrInsert: {
        if (!statement->plain)
            return std::nullopt;
        const QStringList& values = statement->values;
        const QStringList& columns = statement->columns;
        for (qsizetype i = 0; i < columns.size(); ++i)
            written.columns.emplace_back(columns.at(i).toUpper(),
                                         columns.size() == values.size() ? values.at(i) : QString());
        return written;
    }
    case DataStatement::Shape::Update: {
        if (!statement->plain)
            return std::nullopt;
        // The set list is split only at commas outside quotes; an assignment whose column part is
        // empty is dropped.
        for (const QString& item : splitOutsideQuotes(statement->setList, QLatin1Char(','))) {
            std::pair<QString, QString> assignment = splitAssignment(item);
            if (!assignment.first.isEmpty())
                written.columns.push_back(std::move(assignment));
        }
        return written;
    }
    case DataStatement::Shape::Delete:
        break;
    }
    return written;
}

bool isNumberType(int type)
{
    // Only the integer and floating blr types count; any other type code counts as not a number.
    return type == blr_short || type == blr_long || type == blr_int64 || type == blr_float || type == blr_double;
}

// A plain literal that a column of this type can never take: text that is no number for a number column, a number
// for a date, time or boolean. Anything else (truncation, a range) only the write itself can tell.
bool literalCannotBeWritten(const QString& literal, int type)
{
    // "12.5e-3" matches. The quoted literal "'abc'" is refused for a number column, while "'12'"
    // passes. An unquoted 5 is refused for a date, time, timestamp or boolean column. An empty
    // literal (a value that is not plain) and NULL always pass.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+(\\.[0-9]*)?(E[+-]?[0-9]+)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (literal.isEmpty() || literal.compare(QLatin1String("NULL"), Qt::CaseInsensitive) == 0)
        return false;
    if (literal.startsWith(QLatin1Char('\'')) && literal.endsWith(QLatin1Char('\'')) && literal.size() >= 2)
        return isNumberType(type) && !number.match(literal.mid(1, literal.size() - 2).trimmed()).hasMatch();
    if (number.match(literal).hasMatch())
        return type == blr_sql_date || type == blr_sql_time || type == blr_timestamp || type == blr_bool;
    return false;
}

}  // namespace

// Characters with codes up to 32 are trimmed from both ends. The ID is the text before the first
// colon, and a missing colon or an empty ID gives nullopt. An odd last hex digit is ignored. For
// example, "7:41G2" gives ID "7" and two bytes: 0x41, then a zero, because 'G' stops decoding.
std::optional<ContentsLine> parseContentsLine(const QString& line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && line.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && line.at(end - 1).unicode() <= 32)
        --end;
    const qsizetype colon = line.indexOf(QLatin1Char(':'), begin);
    if (colon < 0 || colon >= end || colon == begin)
        return std::nullopt;

    ContentsLine result;
    result.idText = line.mid(begin, colon - begin);
    const qsizetype hexStart = colon + 1;
    const qsizetype length = (end - hexStart) / 2;
    // Zero-filled, so that the bytes after a bad pair are zeros and never a leftover of an earlier line.
    result.value = QByteArray(length, '\0');
    for (qsizetype i = 0; i < length; ++i) {
        const int high = hexDigit(line.at(hexStart + 2 * i));
        const int low = hexDigit(line.at(hexStart + 2 * i + 1));
        if (high < 0 || low < 0)
            break;
        result.value[i] = static_cast<char>(high * 16 + low);
    }
    return result;
}

// The pattern allows only an optional sign and digits, so spaces or a decimal point are refused
// before conversion. "2147483648" parses as a long long but is above the int range, so it throws.
int parseModelId(const QString& idText)
{
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const qlonglong value = integer.match(idText).hasMatch() ? idText.toLongLong(&ok) : 0;
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw AppError(QLatin1Char('\'') + idText + QStringLiteral("' не е цяло число"));
    return static_cast<int>(value);
}

// Unlike importStandardModels, this does not reset the report, check presence, ask for
// confirmation, check the schema, commit or roll back. When a stage throws, failedStage keeps that
// stage for the caller.
void runModelsImportHeld(TDM& dm, const QString& modelsScript, const QStringList& contentsLines,
                         ModelsImportReport& report, Delivery delivery)
{
    report.failedStage = ModelsImportReport::Stage::Script;
    if (!dm.IBT.active())
        dm.IBT.start();
    runModelsScript(dm, modelsScript, report, delivery, true);
    report.failedStage = ModelsImportReport::Stage::Contents;
    writeContents(dm, contentsLines, report, delivery);
    report.failedStage = ModelsImportReport::Stage::None;
}

// Must be called from inside a catch handler, because the bare throw rethrows the exception
// currently being handled. The handlers are tried in the order written.
void recordModelsImportFailure(ModelsImportReport& report)
{
    try {
        throw;
    } catch (const ScriptStatementError& e) {
        report.scriptLine = e.line();
        report.statementText = e.statementText();
        report.firstLineInFlight = e.firstLineInFlight();
        report.lastLineInFlight = e.lastLineInFlight();
        report.connectionLost = e.isConnectionLost();
        report.errorText = e.text();
        report.lockConflict = e.isLockConflict();
        report.commitOutcomeUnknown = e.commitOutcomeUnknown();
        // A table or column the server does not know: the same statement fails again until it is there.
        if (report.mustFixFirst.isEmpty()
            && (e.sqlState() == QLatin1String("42S02") || e.sqlState() == QLatin1String("42S22")))
            report.mustFixFirst << e.text().split(QLatin1Char('\n')).last().trimmed();
    } catch (const ScriptError& e) {
        report.scriptLine = e.line();
        report.statementText = e.statementStart();
        report.errorText = e.text();
    } catch (const DbError& e) {
        report.errorText = e.text();
        report.lockConflict = e.isLockConflict();
        report.connectionLost = e.isConnectionLost();
    } catch (const AppError& e) {
        report.errorText = e.text();
    } catch (const std::exception& e) {
        report.errorText = QString::fromLocal8Bit(e.what());
    }
}

// Parses the script without running it, collecting each table's columns with every literal given
// to them. Collection stops at the first Invalid or Other statement. One catalog query then checks
// all the collected tables. Every missing table or column, and every column that cannot take a
// value, is added to mustFixFirst, and all of them are thrown together before anything is written.
void checkImportSchema(TDM& dm, const QString& modelsScript, const QStringList& contentsLines,
                       ModelsImportReport& report)
{
    // Table → column → (the literal written, its line); the first statement that names a column is the one named.
    struct Use
    {
        QString literal;
        int line = 0;
    };
    std::map<QString, std::map<QString, std::vector<Use>>> needed;
    std::map<QString, int> tableLines;
    ScriptParser parser(modelsScript);
    try {
        while (std::optional<ScriptStatement> statement = parser.next()) {
            if (statement->kind == StatementKind::Invalid || statement->kind == StatementKind::Other)
                break;
            if (statement->kind != StatementKind::Data)
                continue;
            const std::optional<WrittenColumns> written = writtenColumns(statement->text);
            if (!written)
                continue;
            // emplace keeps the first line that names each table, which is the line the message
            // cites.
            tableLines.emplace(written->table, statement->line);
            auto& columns = needed[written->table];
            for (const auto& [column, literal] : written->columns)
                columns[column].push_back({literal, statement->line});
        }
    } catch (const AppError&) {
        // An unclosed comment: the runner stops there too.
    }
    const bool contentsRun = std::any_of(contentsLines.begin(), contentsLines.end(),
                                         [](const QString& line) { return parseContentsLine(line).has_value(); });
    const QString contentsTable = QStringLiteral("MODELS");
    if (contentsRun) {
        tableLines.emplace(contentsTable, 0);
        // operator[] creates empty use lists, so these two columns are checked for existence and
        // type with no literal; their line stays 0, which where() reports as the contents.
        needed[contentsTable][QString::fromLatin1(kContentsColumn)];
        needed[contentsTable][QStringLiteral("ID")];
    }
    if (needed.empty())
        return;

    QStringList names;
    for (const auto& [table, columns] : needed)
        names << QLatin1Char('\'') + QString(table).replace(QLatin1Char('\''), QStringLiteral("''"))
                     + QLatin1Char('\'');
    std::map<QString, std::map<QString, int>> stored;
    StatementCloser closer(dm.IBSQL);
    dm.IBSQL.close();
    dm.IBSQL.setSql(QStringLiteral("select trim(rf.RDB$RELATION_NAME), trim(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE "
                                   "from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = "
                                   "rf.RDB$FIELD_SOURCE where rf.RDB$RELATION_NAME in (%1)")
                        .arg(names.join(QStringLiteral(", "))));
    dm.IBSQL.execute();
    while (!dm.IBSQL.eof()) {
        // The query trims the names, so the padded catalog names compare equal to the upper-case
        // names taken from the script.
        stored[dm.IBSQL.field(0).asString()][dm.IBSQL.field(1).asString()] =
            static_cast<int>(dm.IBSQL.field(2).asInt64());
        dm.IBSQL.next();
    }
    dm.IBSQL.close();

    const auto where = [&](int line) {
        return line > 0 ? QStringLiteral("скриптът на моделите, ред %1").arg(line)
                        : QStringLiteral("съдържанието на моделите");
    };
    QStringList problems;
    for (const auto& [table, columns] : needed) {
        const auto found = stored.find(table);
        if (found == stored.end()) {
            report.mustFixFirst << QStringLiteral("таблица ") + table;
            problems << QStringLiteral("В базата липсва таблицата %1 (%2).").arg(table, where(tableLines[table]));
            continue;
        }
        for (const auto& [column, uses] : columns) {
            const int line = uses.empty() ? 0 : uses.front().line;
            const auto type = found->second.find(column);
            if (type == found->second.end()) {
                report.mustFixFirst << QStringLiteral("колона %1.%2").arg(table, column);
                problems << QStringLiteral("В таблицата %1 липсва колоната %2 (%3).").arg(table, column, where(line));
                continue;
            }
            bool cannotWrite = false;
            int badLine = 0;
            for (const Use& use : uses) {
                if (literalCannotBeWritten(use.literal, type->second)) {
                    cannotWrite = true;
                    badLine = use.line;
                    break;
                }
            }
            // Here SADARZANIE must be a blob or text column, and ID a number or text column; for
            // example, an ID of timestamp type is reported.
            if (table == contentsTable && contentsRun) {
                if (column == QLatin1String(kContentsColumn))
                    cannotWrite =
                        cannotWrite || !(type->second == blr_blob || type->second == blr_text || type->second == blr_varying);
                else if (column == QLatin1String("ID"))
                    cannotWrite = cannotWrite
                                  || !(isNumberType(type->second) || type->second == blr_text || type->second == blr_varying);
            }
            if (cannotWrite) {
                report.mustFixFirst << QStringLiteral("колона %1.%2").arg(table, column);
                problems << QStringLiteral("Колоната %1.%2 е от тип, в който стойността не може да бъде записана (%3).")
                                .arg(table, column, where(badLine));
            }
        }
    }
    // Problems are joined with '\r'. The schema stage runs before the script, so nothing has been
    // written yet.
    if (!problems.isEmpty())
        throw AppError(problems.join(QLatin1Char('\r')) + QStringLiteral("\rНищо не е променено."));
}

bool importStandardModels(TDM& dm, Prompt& prompt, const QString& modelsScript, const QStringList& contentsLines,
                          ModelsImportReport* report, Delivery delivery, const BeforeImportChanges& beforeChanges)
{
    ModelsImportReport ownReport;
    // When the caller passes no report, a local one collects the same details; either one is reset
    // first.
    ModelsImportReport& result = report ? *report : ownReport;
    result = ModelsImportReport{};

    if (!modelsScript.contains(kPresenceText, Qt::CaseSensitive)) {
        result.outcome = ModelsImportReport::Outcome::NotEmbedded;
        prompt.info(kNotEmbedded);
        return false;
    }
    if (!prompt.confirm(kWarning)) {
        result.outcome = ModelsImportReport::Outcome::Declined;
        return false;
    }

    try {
        result.failedStage = ModelsImportReport::Stage::Preparation;
        if (beforeChanges)
            beforeChanges();
        result.failedStage = ModelsImportReport::Stage::Script;
        // The schema check queries through IBSQL in this transaction, so the transaction must be
        // active before that check.
        if (!dm.IBT.active())
            dm.IBT.start();
        result.failedStage = ModelsImportReport::Stage::Schema;
        checkImportSchema(dm, modelsScript, contentsLines, result);
        result.failedStage = ModelsImportReport::Stage::Script;
        runModelsScript(dm, modelsScript, result, delivery);

        result.failedStage = ModelsImportReport::Stage::Contents;
        // Started again if it is not active after the script, so the contents are written in an
        // active transaction.
        if (!dm.IBT.active())
            dm.IBT.start();
        writeContents(dm, contentsLines, result, delivery);
        if (dm.IBT.active())
            dm.IBT.commitRetaining(result.commitOutcomeUnknown);
        result.failedStage = ModelsImportReport::Stage::None;
    } catch (...) {
        recordModelsImportFailure(result);
    }

    if (result.failedStage == ModelsImportReport::Stage::None) {
        result.outcome = ModelsImportReport::Outcome::Succeeded;
        prompt.message(kSuccess);
        return true;
    }

    result.outcome = ModelsImportReport::Outcome::Failed;
    QString text = commandFailureText(result.errorText);
    try {
        // Undoes whatever the last commit did not cover. A failure of the rollback itself is
        // appended to the message shown.
        if (dm.IBT.active())
            dm.IBT.rollbackRetaining();
    } catch (const AppError& e) {
        // The user has to learn that the uncommitted work may not have been undone either.
        text += QLatin1Char('\r') + e.text();
    } catch (const std::exception& e) {
        text += QLatin1Char('\r') + QString::fromLocal8Bit(e.what());
    }
    prompt.message(text);
    return false;
}

// A failure to read the carried set fills only errorText in a fresh report and shows an error box,
// leaving the outcome at its default. The carried set is always delivered Grouped.
bool importCarriedStandardModels(TDM& dm, Prompt& prompt, ModelsImportReport* report,
                                 const BeforeImportChanges& beforeChanges)
{
    EmbeddedForm::Models carried;
    try {
        carried = EmbeddedForm::carriedModels();
    } catch (const AppError& e) {
        if (report) {
            *report = ModelsImportReport{};
            report->errorText = e.text();
        }
        prompt.error(e.text());
        return false;
    }
    return importStandardModels(dm, prompt, carried.script, carried.contentsLines, report, Delivery::Grouped,
                                beforeChanges);
}
