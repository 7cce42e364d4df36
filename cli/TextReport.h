#pragma once

#include <QTextStream>

struct DatabaseStatus;
struct ModelsImportPreview;

// The command line's text reports for status and the import's dry run, read by a person.
namespace TextReport {

void status(const DatabaseStatus& status, QTextStream& out);
void importDryRun(const ModelsImportPreview& preview, QTextStream& out);

}  // namespace TextReport
