#pragma once

#include "data/Prompt.h"
#include "data/RunRecord.h"

#include <QJsonObject>
#include <QString>

struct ModelsImportReport;
struct UpdateOutcome;

// The window's side of the run record. The window keeps no record unless SELVARA_RUN_LOG asks for one; then each
// operation and a failed connection at start are recorded with what the window does not say (the connection's
// reason, a lock conflict's details). A record that cannot be written is not said: the window shows only its own
// texts.
namespace WindowRunRecord {

// Passes everything on to the prompt the window shows, and keeps the last text it showed.
class KeptTextPrompt : public Prompt
{
public:
    explicit KeptTextPrompt(Prompt& shown) : m_shown(shown) {}
    void message(const QString& text) override { m_shown.message(last = text); }
    void info(const QString& text) override { m_shown.info(last = text); }
    void error(const QString& text) override { m_shown.error(last = text); }
    bool confirm(const QString& question) override { return m_shown.confirm(question); }

    QString last;

private:
    Prompt& m_shown;
};

QJsonObject update(bool succeeded, const UpdateOutcome& outcome, const QString& message);
QJsonObject importModels(const ModelsImportReport& report, const QString& message);
QJsonObject exportModels(bool succeeded, const QString& formPath, const QString& message);
QJsonObject noConnection(const QString& reason);

// Writes result with database and the login name of this run.
void write(const RunRecord& record, QJsonObject result, const QString& database);

}  // namespace WindowRunRecord
