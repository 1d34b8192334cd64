#pragma once

#include <QString>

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
// line end. A new file is UTF-8 without BOM with CR LF. The file is replaced
// atomically, so a failed or interrupted write leaves the old one whole.
// Returns whether it was done.
bool write_string(const QString& path, const QString& section, const QString& key,
                  const QString& value);

} // namespace rg_profile_file
