/*
 * Fixtures for the office tests. OfficeFolder makes a temporary folder with the report templates
 * the process's current folder for its lifetime, then restores the previous one. officeDatabase
 * loads the demo rows. slowDown installs a busy-waiting trigger, and waitForRunningStatement polls
 * the monitoring tables until another connection is held in that trigger. typeClients and
 * otherAttachments read state with one query each.
 */
#include "support/OfficeFixtures.h"

#include "data/Transaction.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

// The previous folder is captured in the initializer, before the constructor body changes it.
OfficeFolder::OfficeFolder() : m_previous(QDir::currentPath())
{
    for (const QString& name : {QStringLiteral("AZ.fr3"), QStringLiteral("BNB27.fr3")})
        QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/") + name, m_folder.filePath(name));
    // The current folder is process-wide, so every relative path in the test resolves here until
    // the destructor.
    QDir::setCurrent(m_folder.path());
}

OfficeFolder::~OfficeFolder()
{
    QDir::setCurrent(m_previous);
}

std::unique_ptr<TestDatabase> officeDatabase(TestDatabase::Access access)
{
    auto db = std::make_unique<TestDatabase>(access);
    db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    if (access == TestDatabase::Access::Embedded)
        db->connection().close();
    return db;
}

void slowDown(TestDatabase& db, const QString& table, int milliseconds, const QString& condition)
{
    Connection& connection = db.connection();
    Transaction ddl(connection);
    ddl.start();
    // %1 names both the trigger and the table, %2 is the busy time and %3 the condition; an empty
    // condition becomes 1 = 1. An update of 5 rows at 200 ms a row keeps the statement busy for at
    // least a second.
    connection.executeImmediate(
        ddl, QStringLiteral("create trigger %1_slow for %1 before update as "
                            "declare started timestamp; begin started = cast('now' as timestamp); "
                            "if (%3) then "
                            "while (datediff(millisecond from started to cast('now' as timestamp)) < %2) do "
                            "begin end end")
                 .arg(table)
                 .arg(milliseconds)
                 .arg(condition.isEmpty() ? QStringLiteral("1 = 1") : condition));
    // Committed in a transaction of its own so that other connections see the trigger.
    ddl.commit();
}

bool waitForRunningStatement(TestDatabase& db, const QString& table, int runningMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    // 60000 ms is the minute's limit, polled every 50 ms.
    while (clock.elapsed() < 60000) {
        // Excludes the test's own attachment, plus statements that have run for less than
        // runningMilliseconds. The count comes back as text and is compared with "0".
        if (db.scalar(QStringLiteral("select count(*) from mon$statements where mon$state = 1 "
                                     "and mon$attachment_id <> current_connection "
                                     "and mon$sql_text containing '%1' "
                                     "and datediff(millisecond from mon$timestamp to cast('now' as timestamp)) >= %2")
                          .arg(table)
                          .arg(runningMilliseconds))
            != QStringLiteral("0"))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString typeClients(TestDatabase& db)
{
    // Rows with ids 1 and 2, where only row 1 has a residence 'A', give "1:A;2:-"; value_or yields
    // an empty string when no value comes back.
    return db
        .scalar(QStringLiteral("select list(id || ':' || coalesce(residence_, '-'), ';') from "
                               "(select * from typeclient order by id)"))
        .value_or(QString());
}

int otherAttachments(TestDatabase& db)
{
    // -1 when no value comes back, which can be told apart from zero; mon$system_flag = 0 leaves
    // out the engine's own attachments.
    return db
        .scalar(QStringLiteral("select count(*) from mon$attachments "
                               "where mon$attachment_id <> current_connection and mon$system_flag = 0"))
        .value_or(QStringLiteral("-1"))
        .toInt();
}
