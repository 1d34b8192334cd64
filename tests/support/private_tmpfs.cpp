/*
 * Runs a test body on a small file system of its own, so that a full disk can be tried without
 * filling a real one. A forked child mounts a tmpfs over the folder in its own mount namespace,
 * runs the body and sends the resulting map back through a pipe; the parent reads it and reaps the
 * child. Changes the body makes in memory stay in the child, so the map is the only way to hand
 * findings back. act_on_full_disk combines this with fill_file_system.
 */
#include "tests/support/private_tmpfs.h"

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vex_test {

namespace {

constexpr int page_size = 4096;
constexpr int setup_failed = 3;

// A pipe may take only part of the bytes at once, so this goes on from where the last write ended.
bool write_all(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

[[noreturn]] void run_child(const QByteArray& folder, int size_kb,
                            const std::function<QVariantMap()>& body, int out)
{
    const QByteArray options = "size=" + QByteArray::number(size_kb) + "k,mode=0700";
    // The new namespace starts with the parent's mount propagation; making every mount private
    // first keeps the tmpfs from showing up outside the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.constData(), "tmpfs", 0, options.constData()) != 0) {
        write_all(out, QByteArray(std::strerror(errno)));
        ::_exit(setup_failed);
    }
    QByteArray result;
    {
        QDataStream stream(&result, QIODevice::WriteOnly);
        stream << body();
    }
    ::_exit(write_all(out, result) ? 0 : 1);
}

} // namespace

std::optional<QVariantMap> run_on_private_tmpfs(const QString& folder, int size_kb,
                                                const std::function<QVariantMap()>& body,
                                                QString* why_not)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        *why_not = QStringLiteral("no pipe");
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        run_child(QFile::encodeName(folder), size_kb, body, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    QByteArray received;
    char buffer[4096];
    // Read to the end before waiting for the child: a result larger than the pipe holds would
    // block the child's write, and neither side would get on.
    for (;;) {
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(buffer, n);
    }
    ::close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        *why_not = QStringLiteral("no child process");
        return std::nullopt;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == setup_failed) {
        *why_not = QStringLiteral("no private tmpfs here: ") + QString::fromLocal8Bit(received);
        return std::nullopt;
    }
    QVariantMap findings;
    QDataStream stream(received);
    stream >> findings;
    // The raw wait status goes in beside whatever was read: an exit code of 1 shows as 256, a
    // signal as its own number.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stream.status() != QDataStream::Ok)
        findings.insert(QStringLiteral("child failed"), status);
    return findings;
}

int fill_file_system(const QString& folder, int free_pages)
{
    const QByteArray page(page_size, 'x');
    QStringList fillers;
    for (;;) {
        const QString name =
            QDir(folder).filePath(QStringLiteral(".filler-%1").arg(fillers.size()));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            break;
        // QFile buffers, so a full disk may show only at the flush.
        const bool whole = file.write(page) == page.size() && file.flush();
        file.close();
        if (!whole) {
            QFile::remove(name);
            break;
        }
        fillers.append(name);
    }
    if (fillers.isEmpty())
        return -1;
    // Each filler removed gives its page back: with 10 fillers and free_pages 2, two go and 8 is
    // returned.
    for (int i = 0; i < free_pages && !fillers.isEmpty(); ++i)
        QFile::remove(fillers.takeLast());
    return int(fillers.size());
}

std::optional<QVariantMap> act_on_full_disk(const QString& folder, const QString& name,
                                            const QByteArray& old,
                                            const std::function<void(QVariantMap&)>& act,
                                            QString* why_not)
{
    // 64 KB is 16 pages of 4096 bytes, so an old file of one page leaves room for 15 fillers at
    // most.
    return run_on_private_tmpfs(
        folder, 64,
        [&] {
            QVariantMap result;
            QFile target(QDir(folder).filePath(name));
            // If the old content cannot be put in place, the map comes back without "filled" and
            // act is never called.
            if (!target.open(QIODevice::WriteOnly) || target.write(old) != old.size() ||
                !target.flush())
                return result;
            target.close();
            result[QStringLiteral("filled")] = fill_file_system(folder, 0);
            act(result);
            QFile after(target.fileName());
            result[QStringLiteral("bytes")] =
                after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray();
            return result;
        },
        why_not);
}

} // namespace vex_test
