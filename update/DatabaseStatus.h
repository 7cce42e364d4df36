#pragma once

#include "models/ModelsComparison.h"

#include <QString>
#include <QStringList>

#include <vector>

class TDM;

// What a database holds as far as this tool is concerned: the office, the version stamps, the "2026" update with
// its report templates, and the standard models against the set the program carries. Read for `status`.

struct ReportTemplateState
{
    QString id;
    bool stored = false;  // the row exists and its DESCR is not NULL
    qint64 bytes = 0;
};

struct DatabaseStatus
{
    QString database;
    // FIRMA as read when connecting; empty when it could not be read.
    bool officeRead = false;
    QString registrationNumber;

    QStringList versionStamps;  // DB_VERSION of each OPTIONS row, "NULL" for a null
    QString versionError;       // why OPTIONS could not be read; the update is then reported as unknown
    bool updateApplied = false;

    std::vector<ReportTemplateState> templates;  // AZ and BNB27
    QString templatesError;

    ModelsComparison models;
    QString modelsError;  // why the carried set could not be read

    // The stamp says applied, but a report template that the update stores after it is missing.
    bool appliedInPart() const;
    // The templates that an applied update should have stored and the database lacks.
    QStringList missingTemplates() const;
};

// Reads everything in dm.IBT with plain reads (one query per table), then ends IBT with a rollback: nothing is
// changed, no lock is taken. A part that cannot be read carries its reason; only a lost connection throws.
// officeRead tells whether FIRMA could be read when connecting.
DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead);
