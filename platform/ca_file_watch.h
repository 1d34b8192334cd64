#pragma once

#include <QString>

#include <cstdint>

// Tells a request's thread, at the cost of one poll(), that no watched CaFile
// can have changed since it last looked at one: an inotify watch on the file
// and on every folder of its path, and the mount table's own changes. Any
// event at all counts, so a look at the file follows it; for a path it
// vouches for, only a write through a shared memory mapping (no inotify
// event; no tool writes a PEM file so) would go unseen. A path it cannot
// vouch for (relative, through a symbolic link or "..", on a file system
// whose changes may come from another machine or process it cannot see) is
// not, and its file is looked at before every request, as always. One for
// the whole process, never closed: closing an inotify instance waits for the
// kernel.
class rg_ca_file_watch {
  public:
    static rg_ca_file_watch& instance();

    // How many times something happened on a watched path so far, counting
    // what is pending now.
    std::uint64_t events();

    // Watches `path` from now on (again after a change: a file put in its
    // place is another inode); whether events() will count every change that
    // can make a look at it come out otherwise. Call it before that look.
    bool watch(const QString& path);

    rg_ca_file_watch(const rg_ca_file_watch&) = delete;
    rg_ca_file_watch& operator=(const rg_ca_file_watch&) = delete;

  private:
    rg_ca_file_watch();
    struct state;
    state* state_;
};
