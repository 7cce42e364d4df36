#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

// A file this tool writes, whole or not at all: its bytes go into a temporary file of its own beside the target
// (`NAME.XXXXXXXX.partial`, created exclusively, never through a link, with the given mode whatever the umask), held
// under a lock while it is written, every write checked to its full length. commit() hands the data to the disk,
// closes the file and only then gives it the target's name, by renaming over the name itself (a link there is
// replaced, never followed); the folder is synced last. Until commit() the target is untouched, and a writer that
// goes away without commit() removes its temporary file. Every failure throws AppError naming the target with the
// system's reason. Move-only; one thread at a time.
class CheckedFile
{
public:
    enum class Existing
    {
        Refuse,   // a target that exists (a dangling link included) is refused before anything is written
        Replace,  // an existing target is replaced
        // A target that is taken at commit() gives way to the first free name of NAME-2.EXT, NAME-3.EXT … NAME-99.EXT;
        // the name is taken at once by the rename, so two writers never end on one name and none is overwritten.
        Number,
    };

    // Office data is owner-only; a file that is not (a form file in a source tree) names its own mode.
    static constexpr mode_t kOwnerOnly = 0600;

    CheckedFile(const QString& target, Existing existing, mode_t mode = kOwnerOnly);
    ~CheckedFile();
    CheckedFile(CheckedFile&& other) noexcept;
    CheckedFile& operator=(CheckedFile&&) = delete;
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    void write(const QByteArray& bytes);
    // Syncs, closes and puts the file in place. Afterwards the writer holds nothing.
    void commit();

    // The bytes written so far (after commit(): the file's size).
    qint64 size() const { return m_size; }
    // The target as given, made absolute; after commit() with Existing::Number the name the file got.
    const QString& target() const { return m_target; }
    // The temporary file, for a writer of our own (the engine's backup) that writes into it by name.
    const QString& temporaryPath() const { return m_temporary; }

    // The text every failure of this file carries: the target, then the system's reason.
    static QString failureText(const QString& target, const QString& reason);
    static QString existingText(const QString& target);
    // Whether anything has that name: a link counts, also one that names nothing.
    static bool nameExists(const QString& path);
    // The n-th name that Existing::Number tries for target: the target itself for 1, else "-n" before its extension.
    static QString numberedName(const QString& target, int n);

    // Removes this user's temporary files of `target` (the name pattern above) that no writer holds any more: those a
    // killed run or a power cut left behind. Returns the files removed.
    static QStringList removeLeftovers(const QString& target);
    // The same for every target in `folder` (a fleet's backup folder).
    static QStringList removeLeftoversIn(const QString& folder);

private:
    void discard() noexcept;

    QString m_target;
    QString m_temporary;
    Existing m_existing;
    int m_fd = -1;
    int m_lockFd = -1;
    qint64 m_size = 0;
};

// Where the command line says what the tool tidied up (removed leftovers) on its own; the window says nothing.
// Called on the thread that found them. Empty by default.
void setFileNotice(std::function<void(const QString&)> notice);
void fileNotice(const QString& text);

// Says (through fileNotice) each leftover of `target` that removeLeftovers() removed.
void removeLeftoversOf(const QString& target);
