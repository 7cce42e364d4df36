#pragma once

#include "models/ModelsComparison.h"

#include <QString>

class Connection;
class Transaction;

// The copy kept before an import (import-models --keep-previous): an SQL script that puts every row of the four
// model tables that an import of the carried set writes back as it was, byte for byte, and deletes again every row
// that the import inserts. The script is plain ASCII: texts that are not plain ASCII and all blob bytes are written
// as hexadecimal literals, so no character set of the connection or the editor can change a byte. Blobs longer
// than one literal are appended to in pieces. It runs with `isql-fb -bail -i FILE DATABASE` and with the script
// runner, and ends with one COMMIT.

struct RestoreScriptResult
{
    QString path;
    qint64 bytes = 0;
    int rowsPutBack = 0;  // rows the import would overwrite, written back as they are now
    int rowsDeleted = 0;  // rows the import would insert, deleted again
};

// Reads the rows in the given transaction (started when not active) and writes the script to path through a
// temporary file in the same folder, renamed over path at the end. Throws AppError before writing anything when
// path exists and replaceExisting is false, when a table cannot be read, lacks a column of the set or has a column
// type the script cannot write exactly; and when the file cannot be written completely (path is then unchanged).
RestoreScriptResult writeModelsRestoreScript(Connection& connection, Transaction& transaction,
                                             const CarriedModelsSet& carried, const QString& path,
                                             bool replaceExisting);

// The SQL literal that gives back exactly the column's stored value; blobs excluded. Throws AppError for a type
// whose value it cannot write exactly.
QString restoreLiteral(const Field& column);
