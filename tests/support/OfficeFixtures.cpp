#include "support/OfficeFixtures.h"

#include <QDir>
#include <QFile>

OfficeFolder::OfficeFolder() : m_previous(QDir::currentPath())
{
    for (const QString& name : {QStringLiteral("AZ.fr3"), QStringLiteral("BNB27.fr3")})
        QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/") + name, m_folder.filePath(name));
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
