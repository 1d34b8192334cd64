#pragma once

#include <QString>

#include <functional>

// Profile (INI) files read and written the way the Windows profile functions
// do it, so that a config.ini made by the Windows build works unchanged.
// Section and key names match without regard to ASCII case; the first of
// duplicate keys wins; ';' starts a comment line; CR LF, LF and a lone CR each
// end a line. Files may be UTF-8 (with or without BOM), UTF-16LE with BOM, or
// GB18030 when they are not valid UTF-8 - unless more of their non-ASCII
// section names are valid UTF-8 than not: then a few stray bytes elsewhere
// leave them UTF-8.
namespace rg_profile_file {

// The counterpart of GetPrivateProfileStringW with a buffer of buffer_size
// characters: at most buffer_size - 1 characters come back, and nothing from
// a NUL on, as the Windows caller reads its buffer. A missing file, section or
// key gives default_value.
QString read_string(const QString& path, const QString& section, const QString& key,
                    const QString& default_value, int buffer_size);

// The counterpart of WritePrivateProfileStringW: replaces the key's line, or
// adds the key after the last non-blank line of its section, or the section at
// the end of the file; every other byte and the encoding stay as they were. New
// lines end as most of the file's lines do, with CR LF in a file without any
// line end. A new file is UTF-8 without BOM with CR LF, readable by its owner
// only; an existing file keeps its mode.
// The file is read and replaced under its lock file (lock_file_path), so that
// programs writing it side by side keep each other's keys; the lock is waited
// for at most a second. The replacement is atomic: a failed write (no lock, a
// full disk, a target that is not a regular file) leaves the old file byte for
// byte. Returns whether it was done; when not, reason (if given) says why, in
// words that hold nothing of the file's contents.
bool write_string(const QString& path, const QString& section, const QString& key,
                  const QString& value, QString* reason = nullptr);

// write_string, done only if the key still reads as expected when the file is
// read under the lock: a value changed meanwhile by another program is kept.
bool write_string_if(const QString& path, const QString& section, const QString& key,
                     const QString& expected, const QString& value, QString* reason = nullptr);

// The same writes for a thread that must never wait, a window's: the lock is
// tried at once and, while another program holds it, again on a timer of
// this thread's event loop, for as long as write_string would wait. `done`
// follows with whether it was written and why not, perhaps before the call
// returns. The writes of one file asked for so go in the order asked.
void write_string_later(const QString& path, const QString& section, const QString& key,
                        const QString& value,
                        std::function<void(bool written, const QString& reason)> done = {});
void write_string_if_later(const QString& path, const QString& section, const QString& key,
                           const QString& expected, const QString& value,
                           std::function<void(bool written, const QString& reason)> done = {});
// The writes asked for later on this thread and not yet done, each waited for
// as write_string waits: at the end, where no window waits any more.
void finish_later_writes();

// What a reader finds at path: nothing, something it cannot read (no
// permission, a folder, a FIFO), or a file, with or without a section of
// that name.
enum class section_probe { missing, unreadable, without_section, with_section };
section_probe probe_section(const QString& path, const QString& section);

// The lock file that write_string holds while it reads and replaces path.
QString lock_file_path(const QString& path);

} // namespace rg_profile_file
