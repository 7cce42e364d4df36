#include "update/DatabaseStatus.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"

#include <algorithm>
#include <map>

namespace {

const char* const kTemplateIds[] = {"AZ", "BNB27"};

// IBSQL is left closed whatever a read ends with.
void closeQuietly(Statement& statement)
{
    try {
        statement.close();
    } catch (...) {
    }
}

// The stamps and the applied mark's own comparison in one read.
void readStamps(TDM& dm, DatabaseStatus& status)
{
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(QStringLiteral("select DB_VERSION, iif(DB_VERSION >= '2026.10', 1, 0) from OPTIONS"));
        dm.IBSQL.execute();
        while (!dm.IBSQL.eof()) {
            const Field stamp = dm.IBSQL.field(0);
            status.versionStamps << (stamp.isNull() ? QStringLiteral("NULL") : stamp.asString());
            status.stamped = status.stamped || dm.IBSQL.field(1).asInt64() == 1;
            dm.IBSQL.next();
        }
        dm.IBSQL.close();
    } catch (const DbError& e) {
        closeQuietly(dm.IBSQL);
        status.versionStamps.clear();
        status.stamped = false;
        status.versionError = e.text();
    }
}

void readTemplates(TDM& dm, DatabaseStatus& status)
{
    for (const char* id : kTemplateIds)
        status.templates.push_back({QString::fromLatin1(id), false, 0});
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(QStringLiteral("select ID, octet_length(DESCR) from REPORTS where ID in ('AZ', 'BNB27')"));
        dm.IBSQL.execute();
        while (!dm.IBSQL.eof()) {
            const QString id = dm.IBSQL.field(0).asString().trimmed();
            const Field bytes = dm.IBSQL.field(1);
            for (ReportTemplateState& state : status.templates) {
                if (state.id == id && !bytes.isNull()) {
                    state.stored = true;
                    state.bytes = bytes.asInt64();
                }
            }
            dm.IBSQL.next();
        }
        dm.IBSQL.close();
    } catch (const DbError& e) {
        closeQuietly(dm.IBSQL);
        status.templatesError = e.text();
    }
}

// The stamps, the templates and every check of the update script in one query: over a slow link each statement
// costs round trips. False when the server refuses it (a table or column missing); the parts then read alone.
bool readUpdateAtOnce(TDM& dm, DatabaseStatus& status, const QString& updateScript)
{
    const std::vector<StatementCheck> plan = planUpdateChecks(updateScript);
    QStringList selects{
        QStringLiteral("select cast('S' as char(1)), cast(0 as integer), "
                       "cast(iif(DB_VERSION >= '2026.10', 1, 0) as bigint), cast(DB_VERSION as varchar(250)) "
                       "from OPTIONS"),
        QStringLiteral("select cast('T' as char(1)), cast(0 as integer), cast(octet_length(DESCR) as bigint), "
                       "cast(ID as varchar(250)) from REPORTS where ID in ('AZ', 'BNB27')")};
    for (const StatementCheck& check : plan) {
        if (!check.sql.isEmpty())
            selects << check.sql;
    }
    std::map<int, CheckedLine> checked;
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(selects.join(QStringLiteral("\r\nunion all\r\n")));
        dm.IBSQL.execute();
        for (const char* id : kTemplateIds)
            status.templates.push_back({QString::fromLatin1(id), false, 0});
        while (!dm.IBSQL.eof()) {
            const QString kind = dm.IBSQL.field(0).asString();
            const Field number = dm.IBSQL.field(2);
            const Field text = dm.IBSQL.field(3);
            if (kind == QLatin1String("S")) {
                status.versionStamps << (text.isNull() ? QStringLiteral("NULL") : text.asString());
                status.stamped = status.stamped || number.asInt64() == 1;
            } else if (kind == QLatin1String("T")) {
                for (ReportTemplateState& state : status.templates) {
                    if (state.id == text.asString().trimmed() && !number.isNull()) {
                        state.stored = true;
                        state.bytes = number.asInt64();
                    }
                }
            } else {
                addCheckedRow(checked, dm.IBSQL.field(1).asInt64(), number.asInt64(),
                              text.isNull() ? QString() : text.asString());
            }
            dm.IBSQL.next();
        }
        dm.IBSQL.close();
    } catch (const DbError&) {
        closeQuietly(dm.IBSQL);
        status.versionStamps.clear();
        status.stamped = false;
        status.templates.clear();
        return false;
    }
    status.sections = sectionResults(plan, checked);
    return true;
}

}  // namespace

UpdateState DatabaseStatus::updateState() const
{
    if (!versionError.isEmpty())
        return UpdateState::Unknown;
    if (!stamped)
        return UpdateState::NotApplied;
    const bool sectionFails =
        std::any_of(sections.begin(), sections.end(), [](const SectionCheck& s) { return s.holds == false; });
    if (sectionFails || (templatesError.isEmpty() && !missingTemplates().isEmpty()))
        return UpdateState::AppliedInPart;
    if (!templatesError.isEmpty() || !sectionsError.isEmpty() || sections.empty()
        || std::any_of(sections.begin(), sections.end(), [](const SectionCheck& s) { return !s.holds; }))
        return UpdateState::Unknown;
    return UpdateState::Applied;
}

QStringList DatabaseStatus::missingTemplates() const
{
    QStringList missing;
    for (const ReportTemplateState& state : templates) {
        if (!state.stored)
            missing << state.id;
    }
    return missing;
}

std::vector<const SectionCheck*> DatabaseStatus::sectionsNotHolding() const
{
    std::vector<const SectionCheck*> notHolding;
    for (const SectionCheck& section : sections) {
        if (section.holds != true)
            notHolding.push_back(&section);
    }
    return notHolding;
}

bool DatabaseStatus::modelsMatch() const
{
    if (!modelsError.isEmpty() || !models.complete() || !models.contentsKnown || !models.differentContents.empty())
        return false;
    return std::all_of(models.tables.begin(), models.tables.end(),
                       [](const TableComparison& t) { return t.missingRows == 0 && t.differentRows == 0; });
}

QStringList DatabaseStatus::needsWork(bool withModels) const
{
    QStringList wanting;
    if (updateState() != UpdateState::Applied)
        wanting << QStringLiteral("update");
    if (withModels && !modelsMatch())
        wanting << QStringLiteral("models");
    return wanting;
}

DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead, const QString& updateScript)
{
    DatabaseStatus status;
    status.database = dm.IBD.databaseName();
    status.officeRead = officeRead;
    status.registrationNumber = dm.registrationNumber();
    if (!dm.IBT.active())
        dm.IBT.start();
    if (!readUpdateAtOnce(dm, status, updateScript)) {
        readStamps(dm, status);
        readTemplates(dm, status);
        status.sections = checkUpdateSections(dm.IBD, dm.IBT, updateScript);
    }
    try {
        const CarriedModelsSet carried = carriedModelsSet();
        status.models = compareWithCarriedSet(readModelsTables(dm.IBD, dm.IBT, carried), carried);
    } catch (const AppError& e) {
        status.modelsError = e.text();
    }
    dm.IBT.rollback();
    return status;
}

DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead)
{
    QString script;
    QString scriptError;
    try {
        script = EmbeddedForm::holderText(QStringLiteral("aMemo"));
    } catch (const AppError& e) {
        scriptError = e.text();
    }
    DatabaseStatus status = readDatabaseStatus(dm, officeRead, script);
    status.sectionsError = scriptError;
    return status;
}
