#include "data/FbApi.h"

#include "data/CheckedFile.h"
#include "data/DbError.h"

#include <ibase.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>

namespace fbapi {

namespace {

// Names and paths go to the client library as UTF-8, and it converts them from the character set of the process's
// locale: under the C locale (no LANG, as in services and fresh machines) it refuses every non-ASCII letter.
void useUtf8CharacterType()
{
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The private configuration folder of this process, removed when the process ends.
QString& privateRoot()
{
    static QString root;
    return root;
}

// At the process's end. The library reads the folder until it has shut down (its plugins unload then), and its own
// shutdown comes after this handler: it is shut down here first (a second shutdown does nothing).
void removePrivateRoot()
{
    if (privateRoot().isEmpty())
        return;
    fb_shutdown(0, fb_shutrsn_exit_called);
    QDir(privateRoot()).removeRecursively();
}

void writeWhole(const QString& path, const QByteArray& text)
{
    CheckedFile file(path, CheckedFile::Existing::Refuse, 0600);
    file.write(text);
    file.commit();
}

// The office's database files are Firebird 3 files (on-disk structure 12), and a plain path opens them with the
// version 3 engine in this process. A newer client library (version 4 on Debian 13) loads only its own engine, which
// cannot open them, and sends a plain path on to a server on this machine. For this process alone the library then
// gets a configuration folder of its own: its own settings with the version 3 engine as the embedded provider, and a
// plugin list of that engine's plugins and the library's own (the wire-crypt plugins among them). The machine's
// Firebird configuration stays as it is; a FIREBIRD already set (by the user, or by a parent run of this tool) is left
// alone, and so is a library that has no version 3 engine beside it.
void useVersion3EngineForPlainPaths(Firebird::IMaster* library)
{
    // The version asked of the library itself: its folders and settings are read at their first use, later.
    const unsigned clientMajor = library->getUtilInterface()->getClientVersion() >> 8;
    if (clientMajor <= 3 || std::getenv("FIREBIRD"))
        return;
    const QDir trees(QStringLiteral(SELVARA_FIREBIRD_TREES));
    const QDir engineTree(trees.filePath(QStringLiteral("3.0")));
    if (!engineTree.exists(QStringLiteral("plugins/libEngine12.so")))
        return;
    const QDir own(trees.filePath(QStringLiteral("%1.0").arg(clientMajor)));

    QByteArray pattern = QDir::temp().filePath(QStringLiteral("selvara-firebird-XXXXXX")).toLocal8Bit();
    if (!::mkdtemp(pattern.data()))
        return;
    const QDir root(QString::fromLocal8Bit(pattern));
    privateRoot() = root.path();
    std::atexit(removePrivateRoot);
    // A plugin is loaded by its own file name, never through a link: the plugin list names each one's file. The
    // engine's plugins (trace, routines, users) and character sets are version 3's own; the library's own plugins
    // join them (the wire-crypt ones); everything else (messages) is the library's own.
    const QDir enginePlugins(engineTree.filePath(QStringLiteral("plugins")));
    const QDir ownPlugins(own.filePath(QStringLiteral("plugins")));
    QStringList named;
    QByteArray plugins;
    const auto addPlugin = [&](const QString& name, const QDir& folder, const QString& module) {
        if (named.contains(name) || !folder.exists(QStringLiteral("lib%1.so").arg(module)))
            return;
        named << name;
        plugins += QStringLiteral("Plugin = %1 {\n\tModule = %2\n").arg(name, folder.filePath(QStringLiteral("lib") + module))
                       .toLocal8Bit();
        if (name == QLatin1String("UDR"))
            plugins += "\tConfig = UDR_config\n";
        plugins += "}\n";
    };
    addPlugin(QStringLiteral("UDR"), enginePlugins, QStringLiteral("udr_engine"));
    addPlugin(QStringLiteral("ChaCha64"), ownPlugins, QStringLiteral("ChaCha"));
    for (const QDir& folder : {enginePlugins, ownPlugins}) {
        for (const QString& file : folder.entryList({QStringLiteral("lib*.so")}, QDir::Files)) {
            const QString module = file.mid(3, file.size() - 6);
            addPlugin(module, folder, module);
        }
    }
    plugins += "Config = UDR_config {\n\tpath = " + ownPlugins.filePath(QStringLiteral("udr")).toLocal8Bit() + "\n}\n";
    try {
        // The first occurrence of a setting counts: the providers come before the library's own settings.
        QByteArray settings = "Providers = Remote, Engine12, Loopback\n";
        if (QFileInfo::exists(own.filePath(QStringLiteral("firebird.conf"))))
            settings += "include " + own.filePath(QStringLiteral("firebird.conf")).toLocal8Bit() + '\n';
        writeWhole(root.filePath(QStringLiteral("firebird.conf")), settings);
        writeWhole(root.filePath(QStringLiteral("plugins.conf")), plugins);
    } catch (const std::exception&) {
        QDir(privateRoot()).removeRecursively();
        privateRoot().clear();
        return;
    }
    QFile::link(engineTree.filePath(QStringLiteral("intl")), root.filePath(QStringLiteral("intl")));
    for (const QString& entry : own.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (!root.exists(entry) && entry != QLatin1String("plugins"))
            QFile::link(own.filePath(entry), root.filePath(entry));
    }
    ::setenv("FIREBIRD", pattern.constData(), 1);
}

}  // namespace

Firebird::IMaster* master()
{
    static Firebird::IMaster* instance = [] {
        useUtf8CharacterType();
        Firebird::IMaster* library = Firebird::fb_get_master_interface();
        useVersion3EngineForPlainPaths(library);
        return library;
    }();
    return instance;
}

Firebird::IUtil* util()
{
    return master()->getUtilInterface();
}

Status::Status() : m_status(master()->getStatus()), m_wrapper(m_status.get()) {}

bool Status::failed() const
{
    return (m_wrapper.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

void Status::check()
{
    if (!failed())
        return;
    DbError error = DbError::fromStatus(&m_wrapper);
    m_wrapper.init();
    throw error;
}

XpbBuilder newXpb(unsigned kind)
{
    Status status;
    XpbBuilder builder(util()->getXpbBuilder(&status, kind, nullptr, 0));
    status.check();
    return builder;
}

}  // namespace fbapi
