#include "data/LocalFiles.h"
#include "data/AppError.h"
#include "data/TDM.h"
#include "support/RecordingMainView.h"
#include "support/TextHelpers.h"
#include "update/YearlyUpdate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A current folder longer than the system's path limit, made one level at a time (a whole path that long is refused),
// and left again in the destructor.
class LongCurrentFolder
{
public:
    explicit LongCurrentFolder(int levels = 22) : m_previous(QDir::currentPath()), m_levels(0)
    {
        const QByteArray level(200, 'd');
        QString path = m_root.path();
        if (::chdir(QFile::encodeName(path).constData()) != 0)
            return;
        for (; m_levels < levels; ++m_levels) {
            if (::mkdir(level.constData(), 0700) != 0 || ::chdir(level.constData()) != 0)
                return;
            path += QLatin1Char('/') + QString::fromLatin1(level);
        }
        m_path = path;
    }
    ~LongCurrentFolder()
    {
        const QByteArray level(200, 'd');
        for (; m_levels > 0; --m_levels) {
            if (::chdir("..") != 0 || ::rmdir(level.constData()) != 0)
                break;
        }
        QDir::setCurrent(m_previous);
    }
    LongCurrentFolder(const LongCurrentFolder&) = delete;
    LongCurrentFolder& operator=(const LongCurrentFolder&) = delete;

    // Empty when it could not be made.
    const QString& path() const { return m_path; }

private:
    QTemporaryDir m_root;
    QString m_previous;
    QString m_path;
    int m_levels;
};

TEST(LocalFiles, ACurrentFolderBeyondThePathLimitIsTakenAsItIs)
{
    LongCurrentFolder folder;
    ASSERT_FALSE(folder.path().isEmpty());
    ASSERT_GT(folder.path().size(), 4096);

    EXPECT_EQ(utf8(currentFolder()), utf8(folder.path()));
    const TemplateFolders folders = templateFoldersOfThisRun();
    EXPECT_EQ(utf8(folders.currentFolder), utf8(QDir::toNativeSeparators(folder.path())));

    // Not the root's SELVARA.FDB and AZ.fr3: the real folder, which the system then refuses by name.
    RecordingMainView view;
    TDM dm(view, {});
    EXPECT_THROW(dm.IBD.open(), std::exception);
    EXPECT_EQ(utf8(dm.IBD.databaseName()), utf8(QStringLiteral("127.0.0.1:%1/SELVARA.FDB").arg(folder.path())));
    try {
        LoadReportTemplate(dm, QStringLiteral("AZ"), QStringLiteral("AZ.fr3"), folders);
        ADD_FAILURE() << "a template was found";
    } catch (const AppError& error) {
        EXPECT_EQ(utf8(error.text()),
                  utf8(QStringLiteral("Файлът %1/AZ.fr3 не може да се отвори: File name too long").arg(folder.path())));
    }
}

TEST(LocalFiles, ARemovedCurrentFolderIsAClearFailure)
{
    const QString previous = QDir::currentPath();
    {
        QTemporaryDir removed;
        ASSERT_TRUE(QDir::setCurrent(removed.path()));
    }
    try {
        currentFolder();
        ADD_FAILURE() << "a removed folder was named";
    } catch (const AppError& error) {
        EXPECT_EQ(utf8(error.text()), "Текущата папка не може да се определи: No such file or directory");
    }
    // Nothing is looked for in it, and the database is not looked for in the root either.
    EXPECT_EQ(utf8(templateFoldersOfThisRun().currentFolder), "");
    RecordingMainView view;
    TDM dm(view, {});
    try {
        dm.IBD.open();
        ADD_FAILURE() << "connected";
    } catch (const std::exception& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Текущата папка не може да се определи")))
            << error.what();
    }
    EXPECT_EQ(utf8(dm.IBD.databaseName()), "");
    QDir::setCurrent(previous);
}

}  // namespace
