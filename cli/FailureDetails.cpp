/*
 * Builds the support text shown after a failed update or models import. Each builder first names
 * the most precise place the failure can be pinned to (the failing script line, a contents line,
 * or the range of lines still with the server), then what stayed committed, and ends with one
 * piece of advice: a lock conflict, a prerequisite the database lacks, or that a rerun is safe.
 * When the last commit's result is unknown, the text hands over a ready status command to check
 * the database. otherConnectionCount asks the server on its own transaction and gives -1 on any
 * failure, so its line can be left out.
 */
#include "cli/FailureDetails.h"

#include "cli/ConsolePrompt.h"
#include "data/Statement.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "models/ModelsImport.h"
#include "update/YearlyUpdate.h"

#include <QRegularExpression>

namespace {

// The count of other connections is shown only when it could be read (not -1); the command is
// named so the person reruns exactly it.
QString lockConflictText(TDM& dm, const QString& command)
{
    const int others = otherConnectionCount(dm);
    QString text = QStringLiteral("  Друга програма държи незаписана промяна на същите редове.\n");
    if (others >= 0)
        text += QStringLiteral("  Други връзки към базата в момента: %1.\n").arg(others);
    text += QStringLiteral("  Затворете другите програми на СЕЛВАРА и пуснете \"%1\" отново; това е безопасно.\n")
                .arg(command);
    return text;
}

// The command that shows the database as it is, for the person to copy: the connection string quoted for a shell
// when it holds anything beyond plain path characters.
QString statusCommand(TDM& dm)
{
    QString database = dm.IBD.databaseName();
    // Anything outside this set is wrapped in single quotes, each inner quote becoming '\'' so the
    // shell rejoins it: it's becomes 'it'\''s'.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (!plain.match(database).hasMatch())
        database = QLatin1Char('\'') + database.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    return QStringLiteral("selvara-update-cli --database %1 status").arg(database);
}

// "ред N" or "редове N–M".
QString lineRange(int first, int last)
{
    // The singular form when the range is a single line.
    return first == last ? QStringLiteral("ред %1").arg(first) : QStringLiteral("редове %1–%2").arg(first).arg(last);
}

// Statements that were with the server when the work stopped: none of them is named as the failed one.
QString inFlightText(bool connectionLost, int first, int last, const QString& ofWhat)
{
    // connectionLost picks between a broken connection and a run that was stopped.
    return QStringLiteral("  %1, докато сървърът изпълняваше %2 %3; нито един от тях не е отказан от базата.\n")
        .arg(connectionLost ? QStringLiteral("Връзката с базата прекъсна") : QStringLiteral("Работата беше спряна"),
             lineRange(first, last), ofWhat);
}

QString unknownCommitText(TDM& dm, const QString& whatMayBeIn)
{
    // whatMayBeIn names the part whose saving is uncertain; statusCommand gives the command to see
    // what the database now holds.
    return QStringLiteral(
               "  Резултатът от последния COMMIT е неизвестен: връзката с базата прекъсна, преди сървърът да "
               "отговори.\n"
               "  Може да е записано, а може и да не е: %1.\n"
               "  Какво съдържа базата сега, показва: %2\n")
        .arg(whatMayBeIn, statusCommand(dm));
}

}  // namespace

QString mustFixFirstText(const QStringList& mustFixFirst)
{
    // The missing names are joined with commas and passed through ConsolePrompt::forTerminal so
    // that line breaks inside them print as line feeds.
    return QStringLiteral("  Повторно пускане ще спре по същия начин, докато в базата липсват: %1. Първо базата трябва "
                          "да се обнови до версията на основната система, която ги има.\n")
        .arg(ConsolePrompt::forTerminal(mustFixFirst.join(QStringLiteral(", "))));
}

QString shortenedStatement(const QString& statement)
{
    QString oneLine = statement;
    // Every run of whitespace, line breaks included, becomes one space before trimming.
    oneLine.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    oneLine = oneLine.trimmed();
    // Longer text keeps 157 characters plus "...", exactly 160: a 200-character statement ends at
    // character 157.
    if (oneLine.size() > 160)
        oneLine = oneLine.left(157) + QStringLiteral("...");
    return oneLine;
}

int otherConnectionCount(TDM& dm)
{
    try {
        // A transaction of its own: the monitoring tables show the moment its first read happens.
        Transaction transaction(dm.IBD, Transaction::EndAction::Rollback);
        transaction.start();
        Statement count(dm.IBD, transaction);
        count.setSql(QStringLiteral("select count(*) from mon$attachments "
                                    "where mon$attachment_id <> current_connection and mon$system_flag = 0"));
        count.execute();
        const int others = static_cast<int>(count.field(0).asInt64());
        count.close();
        transaction.rollback();
        return others;
    } catch (const std::exception&) {
        return -1;
    }
}

QString updateFailureDetails(TDM& dm, const UpdateOutcome& outcome)
{
    QString text = QStringLiteral("Подробности:\n");
    // Only one location is named, in this order: the failing statement, else the lines in flight,
    // else, when every section committed and the commit is known, the report templates.
    if (outcome.failedLine > 0) {
        text += QStringLiteral("  Операторът на ред %1 от скрипта: %2\n")
                    .arg(outcome.failedLine)
                    .arg(shortenedStatement(outcome.failedStatement));
    } else if (outcome.firstLineInFlight > 0) {
        text += inFlightText(outcome.connectionLost, outcome.firstLineInFlight, outcome.lastLineInFlight,
                             QStringLiteral("от скрипта"));
    } else if (outcome.committedSections == kUpdateSections && !outcome.commitOutcomeUnknown) {
        text += QStringLiteral("  Скриптът е изпълнен; неуспешен е записът на шаблоните на справки.\n");
    }
    // With an unknown commit only committedSections are certain; the uncertain part is the next
    // section (with 2 committed, part 3), or the report templates once all sections committed.
    if (outcome.commitOutcomeUnknown) {
        text += QStringLiteral("  Със сигурност приложени и записани части на скрипта: %1 от %2.\n")
                    .arg(outcome.committedSections)
                    .arg(kUpdateSections);
        text += unknownCommitText(dm, outcome.committedSections < kUpdateSections
                                          ? QStringLiteral("част %1 от скрипта").arg(outcome.committedSections + 1)
                                          : QStringLiteral("шаблоните на справки AZ и BNB27"));
    } else {
        text += QStringLiteral("  Приложени и записани части на скрипта: %1 от %2.\n")
                    .arg(outcome.committedSections)
                    .arg(kUpdateSections);
    }
    // A lock conflict replaces the rerun advice with the conflict text.
    if (outcome.lockConflict)
        text += lockConflictText(dm, QStringLiteral("update"));
    else
        text +=
            QStringLiteral("  Скриптът може да се пусне отново безопасно: всеки оператор задава стойности по ключ.\n");
    return text;
}

QString importFailureDetails(TDM& dm, const ModelsImportReport& report)
{
    QString text = QStringLiteral("Подробности:\n");
    // Same precedence as for the update: the script statement, then the contents line, then the
    // in-flight range, worded by the stage that failed.
    if (report.scriptLine > 0) {
        text += QStringLiteral("  Операторът на ред %1 от скрипта на моделите: %2\n")
                    .arg(report.scriptLine)
                    .arg(shortenedStatement(report.statementText));
    } else if (report.contentsLine > 0) {
        text += QStringLiteral("  Ред %1 от съдържанията на моделите.\n").arg(report.contentsLine);
    } else if (report.firstLineInFlight > 0) {
        text += inFlightText(report.connectionLost, report.firstLineInFlight, report.lastLineInFlight,
                             report.failedStage == ModelsImportReport::Stage::Contents
                                 ? QStringLiteral("от съдържанията на моделите")
                                 : QStringLiteral("от скрипта на моделите"));
    }
    // An empty list of committed tables prints as the word for none.
    const QString committed =
        report.committedTables.isEmpty() ? QStringLiteral("няма") : report.committedTables.join(QStringLiteral(", "));
    if (report.commitOutcomeUnknown) {
        text += QStringLiteral("  Със сигурност записани таблици: %1.\n").arg(committed);
        // The uncertain part is the contents in the contents stage; otherwise the tables of this
        // attempt, or the last part of the script when no table is named.
        text += unknownCommitText(dm, report.failedStage == ModelsImportReport::Stage::Contents
                                          ? QStringLiteral("съдържанията на моделите")
                                          : QStringLiteral("редовете на %1 от този опит")
                                                .arg(report.uncertainTables.isEmpty()
                                                         ? QStringLiteral("последната част на скрипта")
                                                         : report.uncertainTables.join(QStringLiteral(", "))));
    } else {
        text += QStringLiteral("  Записани таблици: %1.\n").arg(committed);
    }
    // The rolled-back contents note is given only when the commit's result is known.
    if (report.failedStage == ModelsImportReport::Stage::Contents && !report.commitOutcomeUnknown)
        text += QStringLiteral(
            "  Съдържанията от този опит са отменени; моделите остават без съдържание до успешен внос.\n");
    // Advice precedence: lock conflict, then what the database must hold first, then that a rerun
    // is safe.
    if (report.lockConflict)
        text += lockConflictText(dm, QStringLiteral("import-models"));
    else if (!report.mustFixFirst.isEmpty())
        text += mustFixFirstText(report.mustFixFirst);
    else
        text += QStringLiteral("  Вносът може да се пусне отново безопасно.\n");
    return text;
}
