#include "update/DatabaseStatus.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"

#include <algorithm>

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

}  // namespace

UpdateState DatabaseStatus::updateState() const
{
    if (!versionError.isEmpty())
        return UpdateState::Unknown;
    if (!stamped)
        return UpdateState::NotApplied;
    const bool sectionFails = std::any_of(sections.begin(), sections.end(),
                                          [](const SectionCheck& s) { return s.holds == false; });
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

DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead, const QString& updateScript)
{
    DatabaseStatus status;
    status.database = dm.IBD.databaseName();
    status.officeRead = officeRead;
    status.registrationNumber = dm.registrationNumber();
    if (!dm.IBT.active())
        dm.IBT.start();
    readStamps(dm, status);
    readTemplates(dm, status);
    status.sections = checkUpdateSections(dm.IBD, dm.IBT, updateScript);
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
