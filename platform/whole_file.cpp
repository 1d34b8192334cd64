#include "platform/whole_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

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

bool write_all(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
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
    if (::lstat(path.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return path;
    char real[PATH_MAX];
    if (!::realpath(path.constData(), real))
        return {};
    return QByteArray(real);
}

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

bool exists_but_is_not_regular(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

bool replace(const QString& path, const QByteArray& bytes, new_file_mode mode, QString* reason)
{
    const QByteArray target = resolved_target(QFile::encodeName(path));
    if (target.isEmpty())
        return fail(reason, system_error("the link leads nowhere", errno));
    struct stat status {};
    const bool exists = ::stat(target.constData(), &status) == 0;
    if (!exists && errno != ENOENT)
        return fail(reason, system_error("cannot look at the file", errno));
    if (exists && !S_ISREG(status.st_mode))
        return fail(reason, QStringLiteral("not a regular file"));

    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? "/" : target.left(slash);
    const QByteArray base = target.mid(slash + 1);
    // A file that does not exist yet gets its mode through the umask, as open
    // applies it; an existing one's bits are set on the new file below.
    const mode_t create_mode = exists || mode == new_file_mode::owner_only ? 0600 : 0666;
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder + "/." + base + ".tmp-" +
                    QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(reason, system_error("cannot make a temporary file beside it", errno));

    const auto give_up = [&](const char* what) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        return fail(reason, system_error(what, code));
    };
    if (!write_all(fd, bytes))
        return give_up("writing failed");
    if (exists) {
        if (::fchmod(fd, status.st_mode & 07777) != 0)
            return give_up("cannot keep the file's mode");
        // Root writing someone else's file leaves it theirs; anyone else
        // cannot give a file away, and keeps it as their own.
        if (status.st_uid != ::geteuid() || status.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd, status.st_uid, status.st_gid);
        }
    }
    // Only what has reached the disk may take the old file's place; close
    // reports what a network file system found late.
    if (::fsync(fd) != 0)
        return give_up("writing to the disk failed");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return give_up("writing to the disk failed");
    if (::rename(temporary.constData(), target.constData()) != 0)
        return give_up("cannot put the new file in place");
    sync_folder(folder);
    return true;
}

#else

bool exists_but_is_not_regular(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isFile();
}

bool replace(const QString& path, const QByteArray& bytes, new_file_mode mode, QString* reason)
{
    Q_UNUSED(mode);
    if (exists_but_is_not_regular(path))
        return fail(reason, QStringLiteral("not a regular file"));
    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly))
        return fail(reason, save.errorString());
    // commit() renames even when its own flush failed, so the flush is
    // checked here first.
    if (save.write(bytes) != bytes.size() || !save.flush()) {
        const QString text = save.errorString();
        save.cancelWriting();
        return fail(reason, text);
    }
    if (!save.commit())
        return fail(reason, save.errorString());
    return true;
}

#endif

} // namespace rg_whole_file
