#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The command line records its runs; the tests' records go into a folder of their own, not the user's.
    QTemporaryDir stateHome;
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    qunsetenv("SELVARA_RUN_LOG");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
