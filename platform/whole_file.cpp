/*
 * Writes new content to a temporary file and then puts that in the target's place, so a failure
 * before the last step leaves the old file as it was. A writer goes through open(), any number of
 * write() calls and commit(); state_ holds the unfinished work and is null when none is open. A
 * failed write or commit drops that state, and the writer must be opened again. Unix systems do
 * the steps with system calls, others through QSaveFile.
 */
#include "platform/whole_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <memory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

namespace rg_whole_file {
namespace {

// The constant false lets a caller report and return in one statement; `reason` may be null.
bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

#ifdef Q_OS_UNIX
namespace {

QString system_error(const char* what, int code)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + qt_error_string(code);
}

// One write may take only part of the bytes, so the loop goes on from where it stopped and repeats
// a call a signal interrupted. Empty input succeeds without a call.
bool write_all(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, and the caller builds its message from it.
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// The file a link leads to, since renaming over the link would replace the
// link itself. Empty with errno set when it leads nowhere.
QByteArray resolved_target(const QByteArray& path)
{
    struct stat status {};
    // A path that does not exist yet also comes back unchanged, so that open() can create it.
    if (::lstat(path.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return path;
    char real[PATH_MAX];
    if (!::realpath(path.constData(), real))
        return {};
    return QByteArray(real);
}

// Syncing the folder makes the rename itself last through a crash; the file's own fsync covers
// only its content.
void sync_folder(const QByteArray& folder)
{
    // The rename is done either way; a file system that cannot sync a folder
    // (EINVAL) still holds the new file.
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Links are followed, so a link to a folder counts as not regular. A path that cannot be looked at
// gives false.
bool exists_but_is_not_regular(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

struct writer::state {
    QByteArray target;
    QByteArray folder;
    QByteArray temporary;
    int fd = -1;
    bool exists = false;
    struct stat status {};
};

writer::writer() = default;

writer::~writer()
{
    cancel();
}

bool writer::open(const QString& path, new_file_mode mode, QString* reason)
{
    // An unfinished earlier write is dropped first. The new state reaches state_ only at the end,
    // so a failed open leaves the writer closed.
    cancel();
    auto made = std::make_unique<state>();
    made->target = resolved_target(QFile::encodeName(path));
    if (made->target.isEmpty())
        return fail(reason, system_error("the link leads nowhere", errno));
    made->exists = ::stat(made->target.constData(), &made->status) == 0;
    if (!made->exists && errno != ENOENT)
        return fail(reason, system_error("cannot look at the file", errno));
    if (made->exists && !S_ISREG(made->status.st_mode))
        return fail(reason, QStringLiteral("not a regular file"));

    const QByteArray& target = made->target;
    const qsizetype slash = target.lastIndexOf('/');
    // The temporary file must share the target's folder, as a rename cannot cross file systems.
    // "/etc/app.conf" gives "/etc" and "app.conf"; a bare "app.conf" has no slash (-1) and gives
    // "." and the whole name.
    made->folder = slash < 0 ? QByteArray(".") : slash == 0 ? "/" : target.left(slash);
    const QByteArray base = target.mid(slash + 1);
    // A file that does not exist yet gets its mode through the umask, as open
    // applies it; an existing one's bits are set on the new file at commit.
    const mode_t create_mode = made->exists || mode == new_file_mode::owner_only ? 0600 : 0666;
    // O_EXCL refuses a name already taken, and only that refusal earns another random name, up to
    // 16 tries; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && made->fd < 0; ++attempt) {
        made->temporary = made->folder + "/." + base + ".tmp-" +
                          QByteArray::number(QRandomGenerator::global()->generate(), 16);
        made->fd = ::open(made->temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          create_mode);
        if (made->fd < 0 && errno != EEXIST)
            break;
    }
    if (made->fd < 0)
        return fail(reason, system_error("cannot make a temporary file beside it", errno));
    state_ = std::move(made);
    return true;
}

bool writer::give_up(const char* what, QString* reason)
{
    // Saved first, because the close and unlink in cancel() may overwrite errno.
    const int code = errno;
    cancel();
    return fail(reason, system_error(what, code));
}

bool writer::write(const QByteArray& bytes, QString* reason)
{
    if (!state_)
        return fail(reason, QStringLiteral("not open"));
    if (!write_all(state_->fd, bytes))
        return give_up("writing failed", reason);
    return true;
}

bool writer::commit(QString* reason)
{
    if (!state_)
        return fail(reason, QStringLiteral("not open"));
    const int fd = state_->fd;
    if (state_->exists) {
        const struct stat& status = state_->status;
        // The mask drops the file-type bits: 0100644 becomes 0644.
        if (::fchmod(fd, status.st_mode & 07777) != 0)
            return give_up("cannot keep the file's mode", reason);
        // Root writing someone else's file leaves it theirs; anyone else
        // cannot give a file away, and keeps it as their own.
        if (status.st_uid != ::geteuid() || status.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd, status.st_uid, status.st_gid);
        }
    }
    // Only what has reached the disk may take the old file's place; close
    // reports what a network file system found late.
    if (::fsync(fd) != 0)
        return give_up("writing to the disk failed", reason);
    const int closed = ::close(fd);
    // Cleared even when close failed, so that cancel() does not close a number that may already
    // belong to another file.
    state_->fd = -1;
    if (closed != 0)
        return give_up("writing to the disk failed", reason);
    if (::rename(state_->temporary.constData(), state_->target.constData()) != 0)
        return give_up("cannot put the new file in place", reason);
    sync_folder(state_->folder);
    // The temporary name is gone after the rename, so the state is dropped without the unlink in
    // cancel().
    state_.reset();
    return true;
}

void writer::cancel()
{
    if (!state_)
        return;
    if (state_->fd >= 0)
        ::close(state_->fd);
    ::unlink(state_->temporary.constData());
    state_.reset();
}

#else

bool exists_but_is_not_regular(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isFile();
}

struct writer::state {
    QSaveFile save;
};

writer::writer() = default;

writer::~writer()
{
    cancel();
}

bool writer::open(const QString& path, new_file_mode mode, QString* reason)
{
    Q_UNUSED(mode);
    cancel();
    if (exists_but_is_not_regular(path))
        return fail(reason, QStringLiteral("not a regular file"));
    auto made = std::make_unique<state>();
    made->save.setFileName(path);
    if (!made->save.open(QIODevice::WriteOnly))
        return fail(reason, made->save.errorString());
    state_ = std::move(made);
    return true;
}

bool writer::give_up(const char* what, QString* reason)
{
    // The text must be taken before cancel() destroys the QSaveFile that holds it; `what` serves
    // only when there is no state.
    const QString text = state_ ? state_->save.errorString() : QString::fromLatin1(what);
    cancel();
    return fail(reason, text);
}

bool writer::write(const QByteArray& bytes, QString* reason)
{
    if (!state_)
        return fail(reason, QStringLiteral("not open"));
    // A short count and the -1 of an error both differ from the size.
    if (state_->save.write(bytes) != bytes.size())
        return give_up("writing failed", reason);
    return true;
}

bool writer::commit(QString* reason)
{
    if (!state_)
        return fail(reason, QStringLiteral("not open"));
    // commit() renames even when its own flush failed, so the flush is
    // checked here first.
    if (!state_->save.flush())
        return give_up("writing failed", reason);
    const bool done = state_->save.commit();
    // Read before the reset, which destroys the QSaveFile.
    const QString text = state_->save.errorString();
    state_.reset();
    return done || fail(reason, text);
}

void writer::cancel()
{
    if (!state_)
        return;
    state_->save.cancelWriting();
    state_.reset();
}

#endif

// The first step that fails stops the chain, and its reason is the one the caller gets.
bool replace(const QString& path, const QByteArray& bytes, new_file_mode mode, QString* reason)
{
    writer file;
    return file.open(path, mode, reason) && file.write(bytes, reason) && file.commit(reason);
}

} // namespace rg_whole_file
