#include "models/ModelsImport.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/Prompt.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptError.h"
#include "update/ScriptRunner.h"

#include <QRegularExpression>

#include <limits>
#include <utility>

namespace {

const QString kPresenceText = QStringLiteral("UPDATE OR INSERT INTO MODELS");
const QString kNotEmbedded = QStringLiteral("Скриптът със стандартните модели не е вграден в модула.");
const QString kWarning = QStringLiteral(
    "Ще бъдат ПРЕЗАПИСАНИ всички макети (модели) със стандартните. Всички ваши промени в тях, в таксите и в "
    "страните им ще бъдат ЗАГУБЕНИ.\r\rПреди да продължите направете резервно копие на базата. Продължавате ли?");
const QString kSuccess = QStringLiteral("Стандартните модели са заредени УСПЕШНО");
const QString kContentsSql = QStringLiteral("update models set sadarzanie = :ablob where id = :aid");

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
    static const QRegularExpression target(
        QStringLiteral("^\\s*(?:UPDATE\\s+OR\\s+INSERT\\s+INTO|INSERT\\s+INTO|DELETE\\s+FROM|UPDATE)\\s+"
                       "(\"[^\"]+\"|[\\w$]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = target.match(statementText);
    return match.hasMatch() ? match.captured(1).toUpper() : QString();
}

void runModelsScript(TDM& dm, const QString& modelsScript, ModelsImportReport& report)
{
    ScriptRunner IBScript(dm.IBD, dm.IBT);
    QStringList uncommitted;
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
    IBScript.setScript(modelsScript);
    IBScript.execute();
}

// IBSQL is closed after every line and also when a line fails.
class StatementCloser
{
public:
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

void writeContents(TDM& dm, const QStringList& contentsLines, ModelsImportReport& report)
{
    Statement& IBSQL = dm.IBSQL;
    StatementCloser closer(IBSQL);
    for (qsizetype i = 0; i < contentsLines.size(); ++i) {
        const std::optional<ContentsLine> line = parseContentsLine(contentsLines.at(i));
        if (!line)
            continue;
        report.contentsLine = static_cast<int>(i + 1);
        IBSQL.close();
        IBSQL.setSql(kContentsSql);
        IBSQL.prepare();
        IBSQL.setParamBlob(QStringLiteral("ABLOB"), line->value);
        IBSQL.setParamInt(QStringLiteral("AID"), parseModelId(line->idText));
        IBSQL.execute();
        IBSQL.close();
        ++report.contentsWritten;
    }
    report.contentsLine = 0;
}

}  // namespace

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

int parseModelId(const QString& idText)
{
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const qlonglong value = integer.match(idText).hasMatch() ? idText.toLongLong(&ok) : 0;
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw AppError(QLatin1Char('\'') + idText + QStringLiteral("' не е цяло число"));
    return static_cast<int>(value);
}

bool importStandardModels(TDM& dm, Prompt& prompt, const QString& modelsScript, const QStringList& contentsLines,
                          ModelsImportReport* report)
{
    ModelsImportReport ownReport;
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
        result.failedStage = ModelsImportReport::Stage::Script;
        if (!dm.IBT.active())
            dm.IBT.start();
        runModelsScript(dm, modelsScript, result);

        result.failedStage = ModelsImportReport::Stage::Contents;
        if (!dm.IBT.active())
            dm.IBT.start();
        writeContents(dm, contentsLines, result);
        if (dm.IBT.active())
            dm.IBT.commitRetaining();
        result.failedStage = ModelsImportReport::Stage::None;
    } catch (const ScriptStatementError& e) {
        result.scriptLine = e.line();
        result.statementText = e.statementText();
        result.errorText = e.text();
        result.lockConflict = e.isLockConflict();
    } catch (const ScriptError& e) {
        result.scriptLine = e.line();
        result.statementText = e.statementStart();
        result.errorText = e.text();
    } catch (const DbError& e) {
        result.errorText = e.text();
        result.lockConflict = e.isLockConflict();
    } catch (const AppError& e) {
        result.errorText = e.text();
    } catch (const std::exception& e) {
        result.errorText = QString::fromLocal8Bit(e.what());
    }

    if (result.failedStage == ModelsImportReport::Stage::None) {
        result.outcome = ModelsImportReport::Outcome::Succeeded;
        prompt.message(kSuccess);
        return true;
    }

    result.outcome = ModelsImportReport::Outcome::Failed;
    QString text = commandFailureText(result.errorText);
    try {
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

bool importCarriedStandardModels(TDM& dm, Prompt& prompt, ModelsImportReport* report)
{
    QString modelsScript;
    QStringList contentsLines;
    try {
        modelsScript = EmbeddedForm::holderText(QStringLiteral("mModels"));
        contentsLines = EmbeddedForm::holderLines(QStringLiteral("mSad"));
    } catch (const AppError& e) {
        if (report) {
            *report = ModelsImportReport{};
            report->errorText = e.text();
        }
        prompt.error(e.text());
        return false;
    }
    return importStandardModels(dm, prompt, modelsScript, contentsLines, report);
}
