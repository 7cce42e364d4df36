#pragma once

#include <QString>

class Field;
class Prompt;
class TDM;

// The developers' export of the standard models: reads the four model tables of the connected database and
// writes them as the models script (mModels) and the model contents list (mSad) into the form source file.

// The form source file's name; the program looks for it in its own folder.
inline constexpr char kFormFileName[] = "Main.form";

// The form source file beside the running program.
QString formSourcePathBesideProgram();

// A number as the export writes it into SQL: 15 significant digits, no trailing zeros, "." as decimal
// separator, fixed notation for decimal exponents -3 to 15 and "1E-5" style otherwise.
QString formatExportNumber(double value);

// The SQL literal of the column's value in the current row; "NULL" for any null. Throws AppError
// "Unsupported type: NAME" for a non-null value of a type the export cannot write (blobs, booleans, ...).
QString SqlLiteral(const Field& column);

// Writes the standard models of dm's database into the form source file at formPath, after copying it to
// formPath + ".before_export". Starts dm.IBT when it is not active and leaves it active; never commits,
// rolls back or writes to the database. Reports through the prompt: an error box when the file is missing,
// else one plain message (the counts, or "НЕУСПЕШНО изпълнение" and the cause). True on success.
bool exportStandardModels(TDM& dm, Prompt& prompt, const QString& formPath);
