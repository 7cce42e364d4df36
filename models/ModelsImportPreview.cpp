/*
 * Builds the dry run of the models import. previewModelsImport reads the set's tables, runs the
 * import's stages with their commits held back, reads the tables again in the same transaction and
 * then rolls it back. compareImportSnapshots turns the two readings into counts per table and into
 * the list of models whose contents would change. Errors of a known kind are written into the
 * result's failure report instead of being thrown.
 */
#include "models/ModelsImportPreview.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/TDM.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptError.h"
#include "update/ScriptRunner.h"

namespace {

// The tables must be readable and hold every column the set writes; otherwise the import cannot be previewed.
void requireComparableTables(const std::vector<StoredTable>& tables, const CarriedModelsSet& carried)
{
    // Each table that could not be read carries its error text, and the first such table ends the
    // preview.
    const ModelsComparison comparison = compareWithCarriedSet(tables, carried);
    for (const TableComparison& table : comparison.tables) {
        if (!table.error.isEmpty())
            throw AppError(QStringLiteral("Таблицата %1 не може да бъде прочетена: %2").arg(table.table, table.error));
    }
}

}  // namespace

ModelsImportPreview compareImportSnapshots(const std::vector<StoredTable>& before,
                                           const std::vector<StoredTable>& after, const CarriedModelsSet& carried)
{
    ModelsImportPreview preview;
    preview.wouldSucceed = true;
    const QString contentsColumn = QString::fromLatin1(kContentsColumn);
    // Tables are paired by position, so both readings must come from the same set in the same
    // order. A table that only one reading has is ignored.
    for (size_t t = 0; t < before.size() && t < after.size(); ++t) {
        const StoredTable& old = before[t];
        const StoredTable& now = after[t];
        TablePreview table;
        table.table = old.name;
        const CarriedTable* carriedTable = carried.table(old.name);
        const bool isModels = old.name == QLatin1String("MODELS");
        const int contentsIndex = isModels ? old.columnIndex(contentsColumn) : -1;
        const int nameIndex = isModels ? old.columnIndex(QStringLiteral("NAME")) : -1;
        for (const QString& key : now.keys) {
            const auto oldRow = old.rows.constFind(key);
            if (oldRow == old.rows.cend()) {
                ++table.insertedRows;
                continue;
            }
            const QStringList& newRow = now.rows.value(key);
            bool overwritten = false;
            // Columns are compared by position, with the contents column left out. A model whose
            // only change is its contents therefore goes into replacedContents and is not counted
            // as overwritten.
            for (qsizetype i = 0; i < newRow.size() && i < oldRow->size(); ++i) {
                if (i == contentsIndex)
                    continue;
                overwritten = overwritten || newRow.at(i) != oldRow->at(i);
            }
            if (overwritten)
                ++table.overwrittenRows;
            if (contentsIndex >= 0 && newRow.value(contentsIndex) != oldRow->value(contentsIndex)) {
                preview.replacedContents.push_back(
                    {key.toInt(), nameIndex >= 0 ? textOfLiteral(oldRow->value(nameIndex)) : QString()});
            }
        }
        // Starts from every row the table held and subtracts each key the carried table names. For
        // example, 40 rows of which 25 are in the set give 15 rows the import leaves alone.
        table.officeRows = old.totalRows;
        for (const QString& key : old.keys) {
            if (carriedTable && carriedTable->rows.contains(key))
                --table.officeRows;
        }
        preview.tables.push_back(table);
    }
    return preview;
}

ModelsImportPreview previewModelsImport(TDM& dm, const QString& modelsScript, const QStringList& contentsLines)
{
    ModelsImportPreview preview;
    ModelsImportReport& report = preview.failure;
    // One transaction of its own from the first read to the rollback, which lets go of every lock it took.
    if (dm.IBT.active())
        dm.IBT.rollback();
    try {
        const CarriedModelsSet carried = parseCarriedModelsSet(modelsScript, contentsLines);
        dm.IBT.start();
        const std::vector<StoredTable> before = readModelsTables(dm.IBD, dm.IBT, carried);
        requireComparableTables(before, carried);
        // The held run writes into dm.IBT without committing, so the second reading sees what the
        // import would write, and the rollback below undoes it.
        runModelsImportHeld(dm, modelsScript, contentsLines, report, Delivery::Grouped);
        const std::vector<StoredTable> after = readModelsTables(dm.IBD, dm.IBT, carried);
        requireComparableTables(after, carried);
        preview = compareImportSnapshots(before, after, carried);
    } catch (...) {
        // wouldSucceed stays false on this path, since only compareImportSnapshots sets it.
        recordModelsImportFailure(report);
    }
    if (!preview.wouldSucceed)
        report.outcome = ModelsImportReport::Outcome::Failed;
    // Runs after a success and after a recorded failure, so that no lock taken by the readings or
    // by the held run remains.
    if (dm.IBT.active())
        dm.IBT.rollback();
    return preview;
}

ModelsImportPreview previewCarriedModelsImport(TDM& dm)
{
    EmbeddedForm::Models carried;
    try {
        carried = EmbeddedForm::carriedModels();
    } catch (const AppError& e) {
        ModelsImportPreview preview;
        preview.failure.errorText = e.text();
        return preview;
    }
    return previewModelsImport(dm, carried.script, carried.contentsLines);
}
