#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

class Connection;
class Transaction;

// Whether each section of the update script holds in a database: the rows its statements write hold the values
// they write, the rows they delete are gone. The checks are read back from the script's own statements (tables,
// keys, literal values), so that whatever script the program carries is checked as written. Only reads.

// One statement turned into a query that returns the rows where the statement does not hold.
struct StatementCheck
{
    int line = 0;
    int section = 0;  // 1-based: the script's COMMIT statements end the sections
    // A SELECT of ('C', the line, the count of differing rows, a key text) for up to five of them, to be joined with
    // UNION ALL; empty when the statement's shape cannot be read back, and the statement is then not checked.
    QString sql;
};

struct SectionCheck
{
    int section = 0;
    int firstLine = 0;  // the first statement's line
    int lastLine = 0;   // the line of the COMMIT that ends it, or of its last statement
    // True when every statement holds, false when one does not, empty when the section could not be read or
    // holds only as far as it could be checked.
    std::optional<bool> holds;
    int differingRows = 0;       // -1 when unknown
    QStringList examples;        // up to five keys of differing rows
    std::vector<int> unchecked;  // lines of statements whose shape the checker cannot read back
    QString error;               // why the section could not be read
};

// The checks of a script's statements, in order, up to where the script runner would stop (an unknown or
// unsupported statement).
std::vector<StatementCheck> planUpdateChecks(const QString& script);

// What a line's check returned; a line without rows holds.
struct CheckedLine
{
    int differing = 0;
    QStringList examples;
};
void addCheckedRow(std::map<int, CheckedLine>& results, qint64 line, qint64 differing, const QString& example);

// The sections of a plan with what its checks returned, for a caller that ran the checks within a query of its own.
std::vector<SectionCheck> sectionResults(const std::vector<StatementCheck>& plan,
                                         const std::map<int, CheckedLine>& results);

// Runs the checks in the given transaction (started when it is not active): all sections in one query, and only
// when that is refused, each section in one of its own so that the others still read.
std::vector<SectionCheck> checkUpdateSections(Connection& connection, Transaction& transaction, const QString& script);
