#include "update/DatabaseStatus.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/TDM.h"
#include "update/AppliedMark.h"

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

void readStamps(TDM& dm, DatabaseStatus& status)
{
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(QStringLiteral("select DB_VERSION from OPTIONS"));
        dm.IBSQL.execute();
        while (!dm.IBSQL.eof()) {
            const Field stamp = dm.IBSQL.field(0);
            status.versionStamps << (stamp.isNull() ? QStringLiteral("NULL") : stamp.asString());
            dm.IBSQL.next();
        }
        dm.IBSQL.close();
        status.updateApplied = isUpdateApplied(dm);
    } catch (const DbError& e) {
        closeQuietly(dm.IBSQL);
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

bool DatabaseStatus::appliedInPart() const
{
    return updateApplied && templatesError.isEmpty() && !missingTemplates().isEmpty();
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

DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead)
{
    DatabaseStatus status;
    status.database = dm.IBD.databaseName();
    status.officeRead = officeRead;
    status.registrationNumber = dm.registrationNumber();
    if (!dm.IBT.active())
        dm.IBT.start();
    readStamps(dm, status);
    readTemplates(dm, status);
    try {
        const CarriedModelsSet carried = carriedModelsSet();
        status.models = compareWithCarriedSet(readModelsTables(dm.IBD, dm.IBT, carried), carried);
    } catch (const AppError& e) {
        status.modelsError = e.text();
    }
    dm.IBT.rollback();
    return status;
}
