#pragma once

#include <QString>

#include <optional>

namespace vex_test {

// What a test's config.ini holds. A key without a value is left out.
struct config_ini {
    QString portal_url;                 // "程序配置" "PortalUrl"
    std::optional<QString> zoom_factor; // "程序配置" "MB"
    std::optional<QString> user_name;   // "用户配置" "user"
    std::optional<QString> password;    // "用户配置" "Password"
    std::optional<QString> ca_file; // "程序配置" "CaFile"; last, for positional initialisers
};

// Writes folder/config.ini afresh (UTF-8, CR LF, as the Windows build leaves
// it). False when it cannot be written.
bool write_config_ini(const QString& folder, const config_ini& values);

// The text of folder/config.ini; empty when it cannot be read.
QString read_config_ini(const QString& folder);

} // namespace vex_test
