#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Files that are either whole or untouched: the new bytes go to a temporary
// file beside the target, are flushed and synced to the disk, and only then
// take the target's place. Any failure on the way (a full disk included)
// leaves the old file byte for byte as it was.
namespace rg_whole_file {

// The permission bits of a file that does not exist yet; an existing file
// always keeps its own.
enum class new_file_mode {
    owner_only, // 0600: it may hold a secret
    by_umask,   // 0666 less the process's umask, as any other program's files
};

// Replaces path's contents by bytes. A path that is a symbolic link writes
// the file it points to. A target that exists and is not a regular file (a
// folder, FIFO, device or socket) is refused and left alone. Returns whether
// the file now holds bytes; when it does not, reason (if given) says why, in
// words that hold nothing of the bytes.
bool replace(const QString& path, const QByteArray& bytes, new_file_mode mode,
             QString* reason = nullptr);

// The same, for bytes that come a part at a time: nothing is in the target's
// place until commit, and a writer given up (cancel, a failed write, its
// end) leaves no trace beside it.
class writer {
  public:
    writer();
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    bool open(const QString& path, new_file_mode mode, QString* reason = nullptr);
    bool write(const QByteArray& bytes, QString* reason = nullptr);
    bool commit(QString* reason = nullptr);
    void cancel();

  private:
    bool give_up(const char* what, QString* reason);
    struct state;
    std::unique_ptr<state> state_;
};

// Whether path names something that exists and is not a regular file (after
// following links): such a file is neither read nor replaced.
bool exists_but_is_not_regular(const QString& path);

} // namespace rg_whole_file
