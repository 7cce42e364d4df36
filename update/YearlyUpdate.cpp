#include "update/YearlyUpdate.h"

#include "data/DbError.h"

#include "data/AppError.h"
#include "data/LocalFiles.h"
#include "data/Prompt.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptError.h"
#include "update/ScriptRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#endif

namespace {

const QString kSuccess = QStringLiteral("Актуализацията премина УСПЕШНО");
const QString kTemplateSql =
    QStringLiteral("update or insert into reports (id, descr) values (:aid, :adescr) matching (id)");

struct ReportTemplate
{
    const char* id;
    const char* fileName;
};
constexpr ReportTemplate kTemplates[] = {{"AZ", "AZ.fr3"}, {"BNB27", "BNB27.fr3"}};

// IBSQL is left closed whatever happens in between.
class ClosedOnExit
{
public:
    explicit ClosedOnExit(Statement& statement) : m_statement(statement) {}
    ~ClosedOnExit()
    {
        try {
            m_statement.close();
        } catch (...) {
            // The failure that brought us here is the one to report.
        }
    }
    ClosedOnExit(const ClosedOnExit&) = delete;
    ClosedOnExit& operator=(const ClosedOnExit&) = delete;

private:
    Statement& m_statement;
};

// Bars writers that lock, for as long as the file stays open; the lock goes with the file's descriptor.
void lockForReading(QFile& file)
{
#ifdef Q_OS_UNIX
    if (::flock(file.handle(), LOCK_SH | LOCK_NB) == 0)
        return;
    // Only a lock held by another program is a failure; a file system without locks reads as before.
    if (errno == EWOULDBLOCK)
        throw AppError(
            QStringLiteral("Файлът %1 е заключен от друга програма").arg(QDir::toNativeSeparators(file.fileName())));
#else
    Q_UNUSED(file);
#endif
}

// The rest of the file, failing with the system's text like a blob written from it.
QByteArray readWhole(QIODevice& file)
{
    QByteArray content;
    char chunk[16 * 1024];
    for (;;) {
        const qint64 got = file.read(chunk, sizeof chunk);
        if (got < 0)
            throw AppError(file.errorString());
        if (got == 0)
            return content;
        content.append(chunk, got);
    }
}

// Only a regular file (a link is followed) is a template: a folder of that name cannot be stored, and a named pipe or
// a device could wait for ever or never reach an end. A name the system refuses outright (longer than its limit) is
// a failure, not a missing file: the file may well be there.
bool isTemplateFile(const QString& candidate)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (::stat(QFile::encodeName(candidate).constData(), &info) == 0)
        return S_ISREG(info.st_mode);
    if (errno == ENAMETOOLONG)
        throw AppError(QStringLiteral("Файлът %1 не може да се отвори: %2")
                           .arg(QDir::toNativeSeparators(candidate), qt_error_string(ENAMETOOLONG)));
    return false;
#else
    return QFileInfo(candidate).isFile();
#endif
}

QString failureText(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return appError->text();
    return QString::fromUtf8(error.what());
}

bool runUpdate(TDM& dm, Prompt& prompt, const std::function<QString()>& takeScript, const TemplateFolders& folders,
               const std::function<void()>& setAppliedMark, UpdateOutcome* outcome, Delivery delivery)
{
    UpdateOutcome result;
    QString failure;
    try {
        if (!dm.IBT.active())
            dm.IBT.start();
        ScriptRunner IBScript(dm.IBD, dm.IBT);
        IBScript.setScript(takeScript());
        // Nobody reads the counts here; without them the statements of a section go to the server together.
        IBScript.setCountRows(false);
        IBScript.setDelivery(delivery);
        IBScript.afterStatement = [&result](const ScriptStatement& statement, qint64) {
            if (statement.kind == StatementKind::Commit)
                ++result.committedSections;
        };
        IBScript.execute();
        for (const ReportTemplate& report : kTemplates)
            LoadReportTemplate(dm, QString::fromLatin1(report.id), QString::fromLatin1(report.fileName), folders,
                               delivery);
        if (dm.IBT.active())
            dm.IBT.commitRetaining(result.commitOutcomeUnknown);
        if (setAppliedMark)
            setAppliedMark();
        result.succeeded = true;
    } catch (const ScriptStatementError& e) {
        failure = e.text();
        result.failedLine = e.line();
        result.failedStatement = e.statementText();
        result.firstLineInFlight = e.firstLineInFlight();
        result.lastLineInFlight = e.lastLineInFlight();
        result.connectionLost = e.isConnectionLost();
        result.lockConflict = e.isLockConflict();
        result.commitOutcomeUnknown = e.commitOutcomeUnknown();
    } catch (const ScriptError& e) {
        failure = e.text();
        result.failedLine = e.line();
        result.failedStatement = e.statementStart();
    } catch (const DbError& e) {
        failure = failureText(e);
        result.lockConflict = e.isLockConflict();
        result.connectionLost = e.isConnectionLost();
    } catch (const std::exception& e) {
        failure = failureText(e);
    } catch (...) {
        failure = QStringLiteral("Неочаквана грешка");
    }

    if (!result.succeeded) {
        try {
            if (dm.IBT.active())
                dm.IBT.rollbackRetaining();
        } catch (const std::exception& e) {
            // The work is not undone then; the user must know that as well as why the update failed.
            failure += QLatin1Char('\r') + failureText(e);
        }
        result.message = failure;
    }
    if (outcome)
        *outcome = result;
    prompt.message(result.succeeded ? kSuccess : commandFailureText(failure));
    return result.succeeded;
}

}  // namespace

TemplateFolders templateFoldersOfThisRun()
{
    QString current;
    try {
        current = QDir::toNativeSeparators(currentFolder());
    } catch (const AppError&) {
        // Removed meanwhile: nothing can be found there.
    }
    return {current, QDir::toNativeSeparators(QCoreApplication::applicationDirPath())};
}

QString templateCandidate(const QString& folder, const QString& fileName)
{
    if (folder.endsWith(QDir::separator()) || folder.endsWith(QLatin1Char('/')))
        return folder + fileName;
    return folder + QDir::separator() + fileName;
}

void LoadReportTemplate(TDM& dm, const QString& reportId, const QString& fileName, const TemplateFolders& folders,
                        Delivery delivery)
{
    QString path;
    for (const QString& folder : {folders.currentFolder, folders.programFolder}) {
        if (!folder.isEmpty() && isTemplateFile(templateCandidate(folder, fileName))) {
            path = templateCandidate(folder, fileName);
            break;
        }
    }
    if (path.isEmpty())
        throw AppError(QStringLiteral("липсва файлът ") + fileName);

    const QString nativePath = QDir::toNativeSeparators(path);

    // Closed by its destructor, also when a later step fails.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Файлът %1 не може да се отвори: %2").arg(nativePath, file.errorString()));
    lockForReading(file);

    if (!dm.IBT.active())
        dm.IBT.start();
    ClosedOnExit closer(dm.IBSQL);
    dm.IBSQL.close();
    dm.IBSQL.setSql(kTemplateSql);
    // A template that fits one parameter travels with the statement in a single round trip, and the server makes
    // the blob of it; a larger one is written into a blob of its own first.
    if (delivery == Delivery::Grouped && file.size() <= ImmediateValue::kMaxLength) {
        const QByteArray content = readWhole(file);
        if (content.size() <= ImmediateValue::kMaxLength) {
            QStringList names;
            const QString sql = Statement::replaceParameterMarkers(kTemplateSql, &names);
            std::vector<ImmediateValue> values;
            for (const QString& name : std::as_const(names))
                values.push_back(name == QStringLiteral("AID") ? ImmediateValue::text(reportId)
                                                               : ImmediateValue::bytes(content));
            dm.IBD.executeImmediate(dm.IBT, sql, values);
            return;
        }
        file.seek(0);
    }
    dm.IBSQL.prepare();
    dm.IBSQL.setParamString(QStringLiteral("aid"), reportId);
    dm.IBSQL.setParamBlob(QStringLiteral("adescr"), file);
    dm.IBSQL.execute();
    dm.IBSQL.close();
}

bool runYearlyUpdate(TDM& dm, Prompt& prompt, const QString& script, const TemplateFolders& folders,
                     const std::function<void()>& setAppliedMark, UpdateOutcome* outcome, Delivery delivery)
{
    return runUpdate(
        dm, prompt, [&script] { return script; }, folders, setAppliedMark, outcome, delivery);
}

bool runYearlyUpdate(TDM& dm, Prompt& prompt, const std::function<void()>& setAppliedMark, UpdateOutcome* outcome)
{
    // A damaged built-in form is a failure of step 2, reported like any other.
    return runUpdate(
        dm, prompt, [] { return EmbeddedForm::holderText(QStringLiteral("aMemo")); }, templateFoldersOfThisRun(),
        setAppliedMark, outcome, Delivery::Grouped);
}
