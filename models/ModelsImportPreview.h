#pragma once

#include "models/ModelsComparison.h"
#include "models/ModelsImport.h"

#include <QString>
#include <QStringList>

#include <vector>

class TDM;

// The import's dry run: what it would insert and overwrite, read before and after the import's own stages in one
// transaction that is then rolled back.

struct TablePreview
{
    QString table;
    int insertedRows = 0;     // rows the import would add
    int overwrittenRows = 0;  // rows it would write with other values (a model's contents aside)
    int officeRows = 0;       // rows the set does not name: they stay as they are
};

struct ModelsImportPreview
{
    bool wouldSucceed = false;
    std::vector<TablePreview> tables;
    // Stored models whose contents the import would change: other bytes, some where there were none (NULL or
    // empty before), or none where there were some.
    std::vector<ModelRef> replacedContents;
    // For a run that would fail: the message and where, as the import reports it.
    ModelsImportReport failure;
};

// What an import of modelsScript and contentsLines would do to dm's database. Rolls back dm.IBT first when it is
// active and ends it with a rollback: nothing is changed and no lock stays. A database whose model tables cannot
// be read or lack a column of the set fails before the import's stages run. Never throws for the import's own
// failures; they are in the result.
ModelsImportPreview previewModelsImport(TDM& dm, const QString& modelsScript, const QStringList& contentsLines);
// The same with the set that the program carries.
ModelsImportPreview previewCarriedModelsImport(TDM& dm);

// The difference between the four tables before and after an import of the carried set.
ModelsImportPreview compareImportSnapshots(const std::vector<StoredTable>& before,
                                           const std::vector<StoredTable>& after, const CarriedModelsSet& carried);
