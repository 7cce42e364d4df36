/*
 * Prints the human-readable status report and the import's dry run. Every text that comes from the
 * database or the server goes through TerminalText before it is printed. The status report runs in
 * a fixed order: database, registration, version stamps, the update's state with a line for each
 * section not holding, report templates, then model tables. A part that could not be read shows
 * its error in place of its values, and the report carries on. A models error is the exception: it
 * ends the report, and so does unknown model content.
 */
#include "cli/TextReport.h"

#include "cli/ConsolePrompt.h"
#include "cli/FailureDetails.h"
#include "cli/TerminalText.h"
#include "data/CountedWord.h"
#include "models/ModelsImportPreview.h"
#include "update/DatabaseStatus.h"

namespace {

// The error is server text, so escapedMessage turns its CR breaks into line feeds and escapes the
// rest.
QString unreadable(const QString& what, const QString& error)
{
    return QStringLiteral("(%1 не може да бъде прочетена: %2)")
        .arg(what, TerminalText::escapedMessage(error));
}

}  // namespace

namespace TextReport {

void status(const DatabaseStatus& status, QTextStream& out)
{
    out << QStringLiteral("База данни: ") << TerminalText::escaped(status.database) << Qt::endl;
    // When the FIRMA table was not read, a fixed text stands in place of the number.
    if (status.officeRead)
        out << QStringLiteral("Рег.№: ") << TerminalText::escaped(status.registrationNumber) << Qt::endl;
    else
        out << QStringLiteral("Рег.№: (таблицата FIRMA не може да бъде прочетена)") << Qt::endl;

    out << QStringLiteral("Версия на базата: ");
    if (!status.versionError.isEmpty())
        out << unreadable(QStringLiteral("таблицата OPTIONS"), status.versionError);
    else
        out << (status.versionStamps.isEmpty()
                    ? QStringLiteral("(няма)")
                    : TerminalText::escaped(status.versionStamps.join(QStringLiteral(", "))));
    out << Qt::endl;

    out << QStringLiteral("Актуализация \"2026\": ");
    const QString completeWith = QStringLiteral("Довършва се с \"selvara-update-cli --database ") + status.database
                                 + QStringLiteral(" update\"; повторното пускане е безопасно.");
    // Computed once and used both for the state line and for the per-section lines below it.
    const std::vector<const SectionCheck*> sectionsNotHolding = status.sectionsNotHolding();
    QStringList notHolding;
    for (const SectionCheck* section : sectionsNotHolding)
        notHolding << QString::number(section->section);
    switch (status.updateState()) {
    case UpdateState::Applied:
        out << QStringLiteral("приложена");
        break;
    case UpdateState::NotApplied:
        out << QStringLiteral("не е приложена");
        break;
    case UpdateState::AppliedInPart: {
        QStringList parts;
        if (!notHolding.isEmpty())
            parts << QStringLiteral("не са в сила части %1 от скрипта").arg(notHolding.join(QStringLiteral(", ")));
        const QStringList missing = status.missingTemplates();
        if (!missing.isEmpty())
            parts << QStringLiteral("липсва ") + missing.join(QStringLiteral(", "));
        out << QStringLiteral("приложена частично: ") << parts.join(QStringLiteral("; ")) << QStringLiteral(". ")
            << completeWith;
        break;
    }
    // Only one reason is shown: a version error is reported ahead of a sections error.
    case UpdateState::Unknown:
        out << QStringLiteral("неизвестно");
        if (!status.versionError.isEmpty())
            out << QStringLiteral(" ") << unreadable(QStringLiteral("таблицата OPTIONS"), status.versionError);
        else if (!status.sectionsError.isEmpty())
            out << QStringLiteral(" ") << unreadable(QStringLiteral("скриптът"), status.sectionsError);
        break;
    }
    out << Qt::endl;
    // Per-section detail is printed only when the version could be read and status.stamped is set.
    if (status.versionError.isEmpty() && status.stamped) {
        for (const SectionCheck* section : sectionsNotHolding) {
            out << QStringLiteral("  Част %1 (редове %2-%3): ")
                       .arg(section->section)
                       .arg(section->firstLine)
                       .arg(section->lastLine);
            // A section that could not be checked shows only its error, with no counts.
            if (!section->error.isEmpty()) {
                out << QStringLiteral("неизвестно ") << unreadable(QStringLiteral("частта"), section->error);
            } else {
                QStringList said;
                if (section->differingRows > 0)
                    said << QStringLiteral("различни редове %1, напр. %2")
                                .arg(section->differingRows)
                                .arg(TerminalText::escaped(section->examples.join(QStringLiteral("; "))));
                // Each line number of a statement that could not be checked, joined with commas.
                if (!section->unchecked.empty()) {
                    QStringList lines;
                    for (int line : section->unchecked)
                        lines << QString::number(line);
                    said << QStringLiteral("непроверени оператори на редове ") + lines.join(QStringLiteral(", "));
                }
                out << said.join(QStringLiteral("; "));
            }
            out << Qt::endl;
        }
    }

    // A templates error replaces the whole list of templates.
    if (!status.templatesError.isEmpty()) {
        out << QStringLiteral("Шаблони на справки: ")
            << unreadable(QStringLiteral("таблицата REPORTS"), status.templatesError) << Qt::endl;
    } else {
        for (const ReportTemplateState& state : status.templates) {
            out << QStringLiteral("Шаблон ") << state.id << QStringLiteral(": ");
            if (state.stored)
                out << QStringLiteral("записан, ")
                    << counted(state.bytes, QStringLiteral("байт"), QStringLiteral("байта"));
            else
                out << QStringLiteral("липсва");
            out << Qt::endl;
        }
    }

    out << QStringLiteral("Стандартни модели спрямо комплекта на програмата:") << Qt::endl;
    // Nothing after the models heading can be known, so the report ends here.
    if (!status.modelsError.isEmpty()) {
        out << QStringLiteral("  ") << unreadable(QStringLiteral("комплектът"), status.modelsError) << Qt::endl;
        return;
    }
    const QString unknown = QStringLiteral("неизвестно");
    for (const TableComparison& table : status.models.tables) {
        // For a table that failed, carriedRows is still printed, and the three counts read from
        // the office show as unknown.
        const bool known = table.error.isEmpty();
        out << QStringLiteral("  ") << table.table << QStringLiteral(": ")
            << QStringLiteral("в комплекта %1, липсват %2, различни %3, други редове на офиса %4")
                   .arg(table.carriedRows)
                   .arg(known ? QString::number(table.missingRows) : unknown)
                   .arg(known ? QString::number(table.differentRows) : unknown)
                   .arg(known ? QString::number(table.officeRows) : unknown);
        if (!known)
            out << QStringLiteral(" ") << unreadable(QStringLiteral("таблицата"), table.error);
        out << Qt::endl;
    }
    out << QStringLiteral("  Модели с различно съдържание: ");
    // Unknown contents end the report with "неизвестно" in place of a count.
    if (!status.models.contentsKnown) {
        out << unknown << Qt::endl;
        return;
    }
    // The count comes first, then the IDs in parentheses, but only when there are any.
    out << status.models.differentContents.size();
    QStringList ids;
    for (const ModelRef& model : status.models.differentContents)
        ids << QString::number(model.id);
    if (!ids.isEmpty())
        out << QStringLiteral(" (ID ") << ids.join(QStringLiteral(", ")) << QStringLiteral(")");
    out << Qt::endl;
}

void importDryRun(const ModelsImportPreview& preview, QTextStream& out)
{
    // A failing dry run prints the reason only and returns before any table lines.
    if (!preview.wouldSucceed) {
        const ModelsImportReport& failure = preview.failure;
        out << QStringLiteral("Вносът на стандартните модели НЯМА да премине. Нищо не е променено.") << Qt::endl;
        // scriptLine 0 means no statement is tied to the failure, so that line is skipped.
        if (failure.scriptLine > 0)
            out << QStringLiteral("Първият неуспешен оператор, ред %1: %2")
                       .arg(failure.scriptLine)
                       .arg(shortenedStatement(failure.statementText))
                << Qt::endl;
        out << QStringLiteral("Причина: ")
            << TerminalText::escapedMessage(failure.errorText)
            << Qt::endl;
        return;
    }
    out << QStringLiteral("Вносът на стандартните модели би направил:") << Qt::endl;
    // One line per table, giving its inserted, overwritten and untouched office rows.
    for (const TablePreview& table : preview.tables)
        out << QStringLiteral("  %1: нови редове %2, презаписани с други стойности %3, остават непроменени "
                              "редове на офиса %4")
                   .arg(table.table)
                   .arg(table.insertedRows)
                   .arg(table.overwrittenRows)
                   .arg(table.officeRows)
            << Qt::endl;
    out << QStringLiteral("  Модели, чието съдържание ще бъде заменено: %1").arg(preview.replacedContents.size())
        << Qt::endl;
    // ID and escaped name, separated by a tab, one model per line.
    for (const ModelRef& model : preview.replacedContents)
        out << QStringLiteral("    %1\t%2").arg(model.id).arg(TerminalText::escaped(model.name)) << Qt::endl;
    out << QStringLiteral("Вносът би преминал УСПЕШНО. Нищо не е променено.") << Qt::endl;
}

}  // namespace TextReport
