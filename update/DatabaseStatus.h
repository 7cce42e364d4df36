#pragma once

#include "models/ModelsComparison.h"
#include "update/UpdateCheck.h"

#include <QString>
#include <QStringList>

#include <vector>

class TDM;

// What a database holds as far as this tool is concerned: the office, the version stamps, the "2026" update with
// its sections and report templates, and the standard models against the set the program carries. Read for
// `status`.

struct ReportTemplateState
{
    QString id;
    bool stored = false;  // the row exists and its DESCR is not NULL
    qint64 bytes = 0;
};

enum class UpdateState
{
    Applied,        // the stamp, both templates, and every section of the script holds
    AppliedInPart,  // the stamp is there, but a template is missing or a section does not hold
    NotApplied,     // no stamp
    Unknown         // what decides it could not be read (or a section could not be checked)
};

struct DatabaseStatus
{
    QString database;
    // FIRMA as read when connecting; empty when it could not be read.
    bool officeRead = false;
    QString registrationNumber;

    QStringList versionStamps;  // DB_VERSION of each OPTIONS row, "NULL" for a null
    QString versionError;       // why OPTIONS could not be read; the update is then reported as unknown
    bool stamped = false;       // a DB_VERSION of at least kAppliedMarkVersion, as the applied mark reads it

    std::vector<SectionCheck> sections;  // each section of the carried update script
    QString sectionsError;               // why the carried script could not be read

    std::vector<ReportTemplateState> templates;  // AZ and BNB27
    QString templatesError;

    ModelsComparison models;
    QString modelsError;  // why the carried set could not be read

    UpdateState updateState() const;
    // The templates that an applied update should have stored and the database lacks; none when REPORTS could not
    // be read.
    QStringList missingTemplates() const;
    // The sections that do not hold, or could not be read or checked whole.
    std::vector<const SectionCheck*> sectionsNotHolding() const;
    // The standard models are known to hold what the set carries: no carried row missing or different, no contents
    // different. The office's own rows do not count.
    bool modelsMatch() const;
    // What `status --exit-code` finds wanting: "update" unless the update is applied whole, and with models also
    // "models" unless they match.
    QStringList needsWork(bool models) const;
};

// Reads everything in dm.IBT with plain reads (few statements, each reading several facts), then ends IBT with a
// rollback: nothing is changed, no lock is taken. A part that cannot be read carries its reason; only a lost
// connection throws. officeRead tells whether FIRMA could be read when connecting.
DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead);
// The same with another update script than the carried one.
DatabaseStatus readDatabaseStatus(TDM& dm, bool officeRead, const QString& updateScript);
