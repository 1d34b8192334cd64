#include "platform/ca_file_watch.h"

#include <QFile>

#include <mutex>

#ifdef __linux__
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace {

#ifdef __linux__
// File systems whose every change is made through this kernel, so that
// inotify reports it. A network or FUSE file system may change under it
// unseen: its files are looked at before every request.
bool local_file_system(const char* path)
{
    struct statfs info {};
    if (::statfs(path, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
    case 0x01021994UL: // tmpfs
    case 0x858458F6UL: // ramfs
    case 0xF2F52010UL: // f2fs
    case 0x794C7630UL: // overlayfs
    case 0x2FC12FC1UL: // zfs
    case 0x00004D44UL: // vfat
    case 0x2011BAB0UL: // exfat
    case 0x00009660UL: // iso9660
        return true;
    default:
        return false;
    }
}
#endif

} // namespace

struct rg_ca_file_watch::state {
    std::mutex mutex;
    std::uint64_t events = 0;
    int inotify = -1;
    int mounts = -1;
    // The last path watched, the events before its watches were added and
    // whether it is vouched for: while no event came since, its watches are
    // on the very files and folders it names. Adding a watch on a folder
    // again costs a walk of all its entries (the root's, /tmp's).
    QByteArray watched;
    std::uint64_t watched_at = 0;
    bool vouched = false;

    void take_in_events();
};

void rg_ca_file_watch::state::take_in_events()
{
#ifdef __linux__
    if (inotify < 0)
        return;
    pollfd ready[2] = {{inotify, POLLIN, 0}, {mounts, POLLPRI, 0}};
    if (::poll(ready, 2, 0) != 0) {
        // Also a failed poll: the next look at the file decides.
        ++events;
        alignas(inotify_event) char buffer[4096];
        while (::read(inotify, buffer, sizeof buffer) > 0) {
        }
    }
#endif
}

rg_ca_file_watch& rg_ca_file_watch::instance()
{
    // Never destroyed, see above.
    static rg_ca_file_watch* const watch = new rg_ca_file_watch;
    return *watch;
}

rg_ca_file_watch::rg_ca_file_watch() : state_(new state)
{
#ifdef __linux__
    state_->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Readable with POLLPRI once the mount table changed since the last poll:
    // a file system mounted over a folder of the path changes what it names.
    state_->mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (state_->inotify < 0 || state_->mounts < 0) {
        if (state_->inotify >= 0)
            ::close(state_->inotify);
        if (state_->mounts >= 0)
            ::close(state_->mounts);
        state_->inotify = state_->mounts = -1;
    }
#endif
}

std::uint64_t rg_ca_file_watch::events()
{
    std::lock_guard lock(state_->mutex);
    state_->take_in_events();
    return state_->events;
}

bool rg_ca_file_watch::watch(const QString& path)
{
#ifdef __linux__
    const QByteArray file = QFile::encodeName(path);
    if (file.isEmpty() || file[0] != '/')
        return false;
    std::lock_guard lock(state_->mutex);
    if (state_->inotify < 0)
        return false;
    state_->take_in_events();
    if (file == state_->watched && state_->events == state_->watched_at)
        return state_->vouched;
    state_->watched = file;
    state_->watched_at = state_->events;
    state_->vouched = false;
    // Every folder up to the root: an entry of the path made, removed or
    // moved makes the path name another file. First, so that a file missing
    // now is an event once it is made.
    constexpr uint32_t folder_changes = IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
    QByteArray folder = file;
    while (folder != "/") {
        folder.truncate(qMax(folder.lastIndexOf('/'), 1));
        if (!local_file_system(folder.constData()) ||
            inotify_add_watch(state_->inotify, folder.constData(), folder_changes) < 0)
            return false;
    }
    constexpr uint32_t file_changes =
        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    if (!local_file_system(file.constData()) ||
        inotify_add_watch(state_->inotify, file.constData(), file_changes) < 0)
        return false;
    // The path as given must be the file's own: no link, "." or ".." on the
    // way, whose target's folders are not watched. Looked at once the
    // watches are in place, so that a link made later is an event.
    char resolved[PATH_MAX];
    state_->vouched = ::realpath(file.constData(), resolved) && file == resolved;
    return state_->vouched;
#else
    (void)path;
    return false;
#endif
}
