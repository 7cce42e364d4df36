/*
 * Fills a DatabaseStatus from the OPTIONS version stamps, the REPORTS template rows, the update
 * script's section checks and the standard models, then derives the update state and the work
 * still wanting from those fields. readDatabaseStatus first tries one UNION ALL query whose rows
 * are tagged by their first column. Only when the server refuses that query does it read the parts
 * one by one. All reads share dm.IBSQL inside dm.IBT: each closes IBSQL before and after, and
 * closes it quietly on a database error so the next read can reuse it.
 */
#include "update/DatabaseStatus.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "update/AppliedMark.h"

#include <algorithm>
#include <map>

namespace {

// The IN list and the template slots both come from this array, so the slots keep its order.
const char* const kTemplateIds[] = {"AZ", "BNB27"};

// IBSQL is left closed whatever a read ends with.
void closeQuietly(Statement& statement)
{
    try {
        statement.close();
    } catch (...) {
    }
}

// 1 for a DB_VERSION that carries the applied mark, else 0: the comparison isUpdateApplied makes.
QString stampedExpression()
{
    // The server compares DB_VERSION with the mark by the rules for their types; a NULL DB_VERSION
    // leaves the condition not true, so iif gives 0.
    return QStringLiteral("iif(DB_VERSION >= '%1', 1, 0)").arg(QLatin1String(kAppliedMarkVersion));
}

// The template IDs as SQL literals for an IN list.
QString templateIdList()
{
    QStringList literals;
    for (const char* id : kTemplateIds)
        literals << QStringLiteral("'%1'").arg(QLatin1String(id));
    return literals.join(QStringLiteral(", "));
}

// One OPTIONS row: its DB_VERSION and the value of stampedExpression.
void addStamp(DatabaseStatus& status, const Field& version, const Field& stamped)
{
    // A NULL still adds an entry, keeping one item per OPTIONS row; stamped is ORed across rows,
    // so one stamped row is enough.
    status.versionStamps << (version.isNull() ? QStringLiteral("NULL") : version.asString());
    status.stamped = status.stamped || stamped.asInt64() == 1;
}

// Every template, each missing until a REPORTS row says otherwise.
void addTemplateSlots(DatabaseStatus& status)
{
    for (const char* id : kTemplateIds)
        status.templates.push_back({QString::fromLatin1(id), false, 0});
}

// One REPORTS row: its ID and the length of its DESCR; a NULL DESCR leaves the template missing.
void addTemplate(DatabaseStatus& status, const Field& id, const Field& bytes)
{
    // The ID is trimmed so that one with trailing blanks still matches its slot. A repeated ID
    // overwrites bytes, and a NULL DESCR never clears a slot already stored.
    const QString rowId = id.asString().trimmed();
    for (ReportTemplateState& state : status.templates) {
        if (state.id == rowId && !bytes.isNull()) {
            state.stored = true;
            state.bytes = bytes.asInt64();
        }
    }
}

// The stamps and the applied mark's own comparison in one read.
void readStamps(TDM& dm, DatabaseStatus& status)
{
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(QStringLiteral("select DB_VERSION, %1 from OPTIONS").arg(stampedExpression()));
        dm.IBSQL.execute();
        while (!dm.IBSQL.eof()) {
            addStamp(status, dm.IBSQL.field(0), dm.IBSQL.field(1));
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

// Slots are added before the read, so on failure each template is listed as not stored;
// missingTemplates still returns none then, because templatesError is set.
void readTemplates(TDM& dm, DatabaseStatus& status)
{
    addTemplateSlots(status);
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(
            QStringLiteral("select ID, octet_length(DESCR) from REPORTS where ID in (%1)").arg(templateIdList()));
        dm.IBSQL.execute();
        while (!dm.IBSQL.eof()) {
            addTemplate(status, dm.IBSQL.field(0), dm.IBSQL.field(1));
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
    // UNION ALL needs every branch to give the same four column types: a tag, an integer, a bigint
    // and a varchar. 'S' rows carry the stamped flag and DB_VERSION, 'T' rows the DESCR length and
    // the ID; each check's SQL must keep this shape.
    QStringList selects{
        QStringLiteral("select cast('S' as char(1)), cast(0 as integer), cast(%1 as bigint), "
                       "cast(DB_VERSION as varchar(250)) from OPTIONS")
            .arg(stampedExpression()),
        QStringLiteral("select cast('T' as char(1)), cast(0 as integer), cast(octet_length(DESCR) as bigint), "
                       "cast(ID as varchar(250)) from REPORTS where ID in (%1)")
            .arg(templateIdList())};
    for (const StatementCheck& check : plan) {
        if (!check.sql.isEmpty())
            selects << check.sql;
    }
    std::map<int, CheckedLine> checked;
    try {
        dm.IBSQL.close();
        dm.IBSQL.setSql(selects.join(QStringLiteral("\r\nunion all\r\n")));
        dm.IBSQL.execute();
        // Slots are added only after execute succeeds, so a refused query leaves none and
        // readTemplates adds them just once.
        addTemplateSlots(status);
        while (!dm.IBSQL.eof()) {
            const QString kind = dm.IBSQL.field(0).asString();
            const Field number = dm.IBSQL.field(2);
            const Field text = dm.IBSQL.field(3);
            // Any tag other than S or T is a check row; a NULL text reaches addCheckedRow as an
            // empty string.
            if (kind == QLatin1String("S"))
                addStamp(status, text, number);
            else if (kind == QLatin1String("T"))
                addTemplate(status, text, number);
            else
                addCheckedRow(checked, dm.IBSQL.field(1).asInt64(), number.asInt64(),
                              text.isNull() ? QString() : text.asString());
            dm.IBSQL.next();
        }
        dm.IBSQL.close();
    } catch (const DbError&) {
        // Partly read results are reset so the fallback starts empty; no error text is set here,
        // as the separate reads record their own.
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

// The order of the tests decides the state. An unread OPTIONS gives Unknown first, and a missing
// stamp gives NotApplied whatever the sections say. A known failure or a missing template gives
// AppliedInPart before anything unread can give Unknown. Stamped, both templates stored and no
// sections at all gives Unknown.
UpdateState DatabaseStatus::updateState() const
{
    if (!versionError.isEmpty())
        return UpdateState::Unknown;
    if (!stamped)
        return UpdateState::NotApplied;
    // Comparing with false takes only the sections known to fail; sectionsNotHolding also takes
    // those whose holds is not true.
    const bool sectionFails =
        std::any_of(sections.begin(), sections.end(), [](const SectionCheck& s) { return s.holds == false; });
    if (sectionFails || !missingTemplates().isEmpty())
        return UpdateState::AppliedInPart;
    // No section fails here, so those not holding are the ones that could not be checked.
    if (!templatesError.isEmpty() || !sectionsError.isEmpty() || sections.empty() || !sectionsNotHolding().empty())
        return UpdateState::Unknown;
    return UpdateState::Applied;
}

QStringList DatabaseStatus::missingTemplates() const
{
    QStringList missing;
    if (!templatesError.isEmpty())
        return missing;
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
    // A transaction the caller already started is joined, and the rollback at the end ends it
    // either way, undoing anything pending in it.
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
    // An unreadable script is left empty; sectionsError, set afterwards, then keeps updateState
    // from giving Applied.
    try {
        script = EmbeddedForm::holderText(QStringLiteral("aMemo"));
    } catch (const AppError& e) {
        scriptError = e.text();
    }
    DatabaseStatus status = readDatabaseStatus(dm, officeRead, script);
    status.sectionsError = scriptError;
    return status;
}
