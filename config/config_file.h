#pragma once

#include "config/file_places.h"

#include <QString>

#include <functional>

class QObject;

// The bundled demo portal on loopback; an operator names the real portal in
// config.ini ("程序配置", "PortalUrl").
inline constexpr char default_portal_base_url[] = "http://127.0.0.1:18080";

// PeiZhiWenJian (配置文件) is "configuration file"; the "2" means nothing.
// config.ini, beside the executable or the user's own (see rg_chosen_files).
// Keeps no state: every call goes to the files afresh, so hand edits take
// effect at the next read.
class rg_PeiZhiWenJian2 {
  public:
    // folder stands in for the executable's folder when given (tests, tools).
    explicit rg_PeiZhiWenJian2(QString folder = {});
    explicit rg_PeiZhiWenJian2(rg_file_places places);

    // The user's own config.ini, the one written.
    QString config_path() const;
    // runs.db's folder, made when it is the user's own.
    QString journal_folder() const;

    // "MB"; 0 when missing or not a number.
    double read_zoom_factor() const;
    bool write_zoom_factor(double zoom_factor) const;
    // The same from a window: never waits for another program's lock (see
    // rg_profile_file::write_string_later); a failure is logged.
    void write_zoom_factor_later(double zoom_factor) const;

    // "user", unchanged; empty when missing.
    QString read_user_name() const;

    // Whether "Password" holds anything, plain or protected; asks no keyring.
    bool has_password() const;

    // "Password" for a page, without holding the caller while the keyring may
    // ask the operator something (make or unlock the keyring). `fill` gets
    // the plain text: a plain value at once, and its protected form replaces
    // it in the file once the keyring has made it (if the file still holds
    // that value); a protected value once the keyring has opened it, or ""
    // when it cannot. Returns whether the keyring was asked; `answered` then
    // runs once it has answered, on the thread of `receiver`, and neither
    // runs after the receiver is gone. With `ask_keyring` false the keyring
    // is left alone: a plain value is only filled, a protected one not at all.
    // `stays_plain` runs, before `answered`, when the keyring could not seal a
    // plain value (none there, or its question dismissed).
    bool read_password_later(QObject* receiver, std::function<void(const QString&)> fill,
                             std::function<void()> answered, bool ask_keyring = true,
                             std::function<void()> stays_plain = {}) const;

    // The keys of "程序配置" come from the user's own file, or where it lacks
    // one from the administrator's; those of "用户配置" only from the user's.

    // "PortalUrl" without blanks and a trailing "/"; the demo portal when empty.
    QString portal_base_url() const;
    // Whether a portal_base_url is one at all: http or https, a host, maybe a
    // port, and nothing else. A path, a query or a fragment would send the
    // queries, cookie and all, somewhere the portal's pages never are; a user
    // name or password would go with every request.
    static bool is_portal_address(const QString& base_url);

    // "CaFile": a PEM file of authorities trusted for the portal beside the
    // system's store, as an absolute path; a relative one is taken from the
    // folder of the config.ini that names it. Empty when the key is missing or
    // empty.
    QString ca_file_path() const;

    // The log line for an administrator's /etc/vexmira/config.ini that is
    // there but gives nothing: it cannot be read, or has no "程序配置" ("> 管理员
    // 配置 /etc/vexmira/config.ini 无法读取：使用默认门户地址 …"). Empty when it is
    // missing or gives its keys, and for a portable copy, which reads no /etc.
    QString admin_config_line() const;

  private:
    rg_chosen_files files() const;

    rg_file_places places_;
};
