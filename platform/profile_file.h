#pragma once

#include <QString>

// Profile (INI) files read and written the way the Windows profile functions
// do it, so that a config.ini made by the Windows build works unchanged.
// Section and key names match without regard to ASCII case; the first of
// duplicate keys wins; ';' starts a comment line. Files may be UTF-8 (with or
// without BOM), UTF-16LE with BOM, or GB18030 when they are not valid UTF-8.
namespace rg_profile_file {

// The counterpart of GetPrivateProfileStringW with a buffer of buffer_size
// characters: at most buffer_size - 1 characters come back. A missing file,
// section or key gives default_value.
QString read_string(const QString& path, const QString& section, const QString& key,
                    const QString& default_value, int buffer_size);

// The counterpart of WritePrivateProfileStringW: replaces the key's line, or
// adds the key at the end of its section, or the section at the end of the
// file; every other byte, the encoding and the line ends stay as they were. A
// new file is UTF-8 without BOM. The file is replaced atomically, so a failed
// or interrupted write leaves the old one whole. Returns whether it was done.
bool write_string(const QString& path, const QString& section, const QString& key,
                  const QString& value);

} // namespace rg_profile_file
