#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

class Connection;
class Field;
class Transaction;

// What the four model tables hold against the standard models set that the program carries. Only the rows that the
// set names are read, and a model's contents only as their length and the server's hash: the office's own models,
// however many and large, cost nothing but a count. The status and the import's dry run start from here.

inline constexpr const char* kModelsTables[] = {"MODELS", "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"};
inline constexpr char kContentsColumn[] = "SADARZANIE";

// One table of the carried models script: its columns as the script names them, its MATCHING key, and each row's
// values as the SQL literals written in the script, under the key's literals joined by ", ".
struct CarriedTable
{
    QString name;
    QStringList columns;
    QStringList keyColumns;
    std::vector<QString> keys;  // in script order
    QHash<QString, QStringList> rows;
};

// The carried set: the script's tables in order, and the contents that each model holds after an import (the
// script leaves every standard model's contents NULL; the contents list then writes its lines in order).
struct CarriedModelsSet
{
    std::vector<CarriedTable> tables;
    // Model ID → contents after the contents stage, for every model that the script or a contents line names.
    std::map<int, std::optional<QByteArray>> contents;

    const CarriedTable* table(const QString& name) const;
};

// Reads the models script's row statements and the contents list. Throws AppError for a statement of the script
// that is not a row of the layout the export writes, or a contents line whose ID is not an integer.
CarriedModelsSet parseCarriedModelsSet(const QString& modelsScript, const QStringList& contentsLines);
// The set of the program's built-in form (mModels, mSad).
CarriedModelsSet carriedModelsSet();

// One table as the database holds it: its columns and, for the rows whose first key column holds a value that the
// set names, each row's values in a comparable form (SqlLiteral for what the export can write, the hexadecimal
// bytes of a blob, contentsDigest for a model's contents), under the key's literals joined by ", ".
struct StoredTable
{
    QString name;
    QStringList columns;
    std::vector<QString> keys;  // in key order
    QHash<QString, QStringList> rows;
    // Every row of the table, those not read included.
    int totalRows = 0;
    // Why the table could not be read, empty when it was.
    QString error;

    int columnIndex(const QString& column) const;
};

// Reads each of the four tables with one query in the given transaction (started when it is not active). A table
// that cannot be read, or that lacks a key column, carries the reason in its error instead of rows. The contents
// column reads as contentsDigest, or as "NULL"; where the length is the set's, the server compares the bytes
// (markOtherContents).
std::vector<StoredTable> readModelsTables(Connection& connection, Transaction& transaction,
                                          const CarriedModelsSet& carried);

// The comparable form of one value: "NULL", the SqlLiteral of the export, or x'HEX' for a blob.
QString comparableValue(const Field& column);

// The comparable form of a model's contents: their length ("N bytes"). readModelsTables gives the same form for
// contents that the server found byte for byte the set's, and adds ", other bytes" to those of the same length
// that differ: two contents compare the same only when every byte does.
QString contentsDigest(const QByteArray& bytes);
QString contentsDigest(qint64 length);
// Adds ", other bytes" to the contents of the set's models that have the set's length and other bytes. The carried
// contents go to the server as parameters, up to 32 KB and 100 models a request (one round trip each); contents of
// another length, empty or NULL travel not at all. Throws DbError.
void markOtherContents(Connection& connection, Transaction& transaction, const CarriedModelsSet& carried,
                       StoredTable& models);

// The text of a quoted literal ('it''s' gives it's); empty for NULL or anything else.
QString textOfLiteral(const QString& literal);

// How one table stands against the carried set.
struct TableComparison
{
    QString table;
    int carriedRows = 0;
    int missingRows = 0;    // carried rows whose key the table lacks: the import would insert them
    int differentRows = 0;  // carried rows stored with other values (contents aside): the import would overwrite
    int officeRows = 0;     // rows of the table that the set does not name: the import leaves them
    QString error;          // why the table could not be compared; the counts but carriedRows are then unknown
};

struct ModelRef
{
    int id = 0;
    QString name;
};

struct ModelsComparison
{
    std::vector<TableComparison> tables;
    // Stored models whose contents differ from what an import leaves: other bytes, none where the set has some,
    // or some where the set has none (101 and 102 are right when NULL).
    std::vector<ModelRef> differentContents;
    // False when MODELS or its contents could not be read: differentContents then says nothing.
    bool contentsKnown = false;
    // Whether every table could be compared.
    bool complete() const;
};

ModelsComparison compareWithCarriedSet(const std::vector<StoredTable>& stored, const CarriedModelsSet& carried);
