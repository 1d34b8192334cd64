/*
 * Serves the program's settings from config.ini and works out which files are in use. Public
 * methods go through files(), directly or by way of config_path(), so the choice of files is made
 * anew at each call and logged when the outcome differs from the last one told. Program settings
 * are looked up in the user's file and then in the administrator's; the user name and password
 * come from the user's file alone, and writes go there too. A password found in plain text is
 * shown at once and later replaced by its protected form, through callbacks. Refused writes are
 * logged and otherwise leave the program running.
 */
#include "config/config_file.h"

#include "config/log_category.h"
#include "platform/data_protection.h"
#include "platform/origin.h"
#include "platform/profile_file.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace {

struct config_key {
    const char16_t* section;
    const char16_t* key;
};

// These objects are compared by address in is_program_key, so pass them by reference; a copy with
// the same section and key would count as a program key.
constexpr config_key zoom_factor_key{u"程序配置", u"MB"};
constexpr config_key portal_url_key{u"程序配置", u"PortalUrl"};
constexpr config_key ca_file_key{u"程序配置", u"CaFile"};
constexpr config_key user_name_key{u"用户配置", u"user"};
constexpr config_key password_key{u"用户配置", u"Password"};

// The buffer the Windows build reads every value into.
constexpr int value_buffer_size = 10240;

// Keys that the administrator's file may not supply. A new personal key must be added here, or
// read_value would fall back to the administrator's value for it and tell_files_used would not
// report it as ignored.
const config_key* const user_keys[] = {&user_name_key, &password_key};

bool is_program_key(const config_key& key)
{
    return std::none_of(std::begin(user_keys), std::end(user_keys),
                        [&key](const config_key* user_key) { return user_key == &key; });
}

// A value read never holds a NUL, so this tells a missing key from an empty one.
const QString missing_value(1, QChar(u'\0'));

QString read_value(const QString& path, const config_key& key,
                   const QString& default_value = QString())
{
    return rg_profile_file::read_string(path, QString::fromUtf16(key.section),
                                        QString::fromUtf16(key.key), default_value,
                                        value_buffer_size);
}

// The path travels with the text because a relative CaFile is resolved against the folder of the
// file that names it.
struct found_value {
    QString text;
    QString path; // the file it came from
};

// The user's own file first, key by key over the administrator's.
found_value read_value(const rg_chosen_files& files, const config_key& key)
{
    if (files.admin_config_path.isEmpty() || !is_program_key(key))
        return {read_value(files.config_path, key), files.config_path};
    // The default given here tells a key that is absent from one that is set to nothing. An empty
    // "CaFile=" in the user's file therefore hides the administrator's CaFile, while a file
    // without that line lets it through.
    const QString own = read_value(files.config_path, key, missing_value);
    if (own != missing_value)
        return {own, files.config_path};
    // When neither file has the key, the text is empty and the path is still the administrator's;
    // callers test the text first.
    return {read_value(files.admin_config_path, key), files.admin_config_path};
}

// The administrator's file gives only "程序配置".
rg_profile_file::section_probe probe_admin_file(const rg_chosen_files& files)
{
    if (files.admin_config_path.isEmpty())
        return rg_profile_file::section_probe::missing;
    // The section of PortalUrl stands for all program keys, since MB, PortalUrl and CaFile share
    // it.
    return rg_profile_file::probe_section(files.admin_config_path,
                                          QString::fromUtf16(portal_url_key.section));
}

// The notes begin with a space because they are appended straight to the path in the log lines.
QString admin_file_note(rg_profile_file::section_probe probe)
{
    switch (probe) {
    case rg_profile_file::section_probe::missing:
        return QStringLiteral(" (not there)");
    case rg_profile_file::section_probe::unreadable:
        return QStringLiteral(" (cannot be read: nothing taken from it)");
    case rg_profile_file::section_probe::without_section:
        return QStringLiteral(" (no section 程序配置: nothing taken from it)");
    case rg_profile_file::section_probe::with_section:
        break;
    }
    return {};
}

// Once for each set of files: which ones, and what of the administrator's
// file is not taken.
void tell_files_used(const rg_chosen_files& files)
{
    // Runs on each call of files(), so the administrator's file is probed even when nothing new is
    // to be told.
    const rg_profile_file::section_probe admin = probe_admin_file(files);
    QStringList ignored;
    if (!files.admin_config_path.isEmpty()) {
        for (const config_key* key : user_keys) {
            if (read_value(files.admin_config_path, *key, missing_value) != missing_value)
                ignored << QString::fromUtf16(key->section) + u'/' + QString::fromUtf16(key->key);
        }
    }
    // All that the log lines depend on goes into one string. A file that becomes unreadable, or a
    // user key added to the administrator's file, changes it and is told again although the paths
    // are the same.
    QString told = files.config_path + u'\n' + files.admin_config_path + u'\n' +
                   admin_file_note(admin) + u'\n' + files.journal_folder + u'\n' +
                   ignored.join(u',');
    static QMutex mutex;
    static QString last_told;
    {
        // The lock covers the comparison and the replacement together, so two threads arriving
        // with the same new string log it once. It is released before logging.
        const QMutexLocker lock(&mutex);
        if (told == last_told)
            return;
        last_told = std::move(told);
    }
    const QString journal = files.journal_folder + QStringLiteral("/runs.db");
    // An administrator's file that is not there is an ordinary case and stays at info level; one
    // that exists but gives nothing is a warning.
    if (files.admin_config_path.isEmpty())
        qCInfo(lc_config).noquote() << "files: config.ini" << files.config_path << "and runs.db"
                                    << journal << "beside the program";
    else if (admin == rg_profile_file::section_probe::unreadable ||
             admin == rg_profile_file::section_probe::without_section)
        qCWarning(lc_config).noquote()
            << "files: config.ini" << files.config_path << "over the administrator's"
            << files.admin_config_path + admin_file_note(admin) << "and runs.db" << journal;
    else
        qCInfo(lc_config).noquote()
            << "files: config.ini" << files.config_path << "over the administrator's"
            << files.admin_config_path + admin_file_note(admin) << "and runs.db" << journal;
    if (!ignored.isEmpty())
        qCWarning(lc_config).noquote()
            << ignored.join(QStringLiteral(", ")) << "in" << files.admin_config_path
            << "ignored: the keys of 用户配置 are read only from" << files.config_path;
}

// The reason is set on failure alone, so a caller can hand the same string on to the write that
// follows.
bool make_folder_of(const QString& path, QString* reason)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (make_private_folder(folder))
        return true;
    *reason = QStringLiteral("its folder cannot be made");
    return false;
}

// The value itself never goes into the line: it may be a password. A refused
// write leaves the file as it was, and the program goes on without it.
bool write_value(const QString& path, const config_key& key, const QString& value,
                 const QString* expected = nullptr)
{
    const QString section = QString::fromUtf16(key.section);
    const QString name = QString::fromUtf16(key.key);
    QString reason;
    // The folder comes first, and a failure there skips the write, so the reason logged belongs to
    // the step that failed. With `expected`, the value is replaced only if the file still holds
    // that text.
    const bool written =
        make_folder_of(path, &reason) &&
        (expected ? rg_profile_file::write_string_if(path, section, name, *expected, value, &reason)
                  : rg_profile_file::write_string(path, section, name, value, &reason));
    if (!written)
        qCWarning(lc_config).noquote()
            << "writing" << section + u'/' + name << "to" << path << "failed:" << reason;
    return written;
}

// write_value for a window's thread, which never waits for the lock; `done`
// follows the write.
void write_value_later(const QString& path, const config_key& key, const QString& value,
                       const QString* expected = nullptr, std::function<void()> done = {})
{
    const QString section = QString::fromUtf16(key.section);
    const QString name = QString::fromUtf16(key.key);
    QString reason;
    if (!make_folder_of(path, &reason)) {
        qCWarning(lc_config).noquote()
            << "writing" << section + u'/' + name << "to" << path << "failed:" << reason;
        // Also called when nothing could be written: `done` means the attempt is over, not that it
        // succeeded. A caller waiting for it would otherwise be left hanging.
        if (done)
            done();
        return;
    }
    // Everything is captured by value, because the callback can run after this function and its
    // arguments are gone.
    auto told = [path, section, name, done = std::move(done)](bool written, const QString& why) {
        if (!written)
            qCWarning(lc_config).noquote()
                << "writing" << section + u'/' + name << "to" << path << "failed:" << why;
        if (done)
            done();
    };
    if (expected)
        rg_profile_file::write_string_if_later(path, section, name, *expected, value,
                                               std::move(told));
    else
        rg_profile_file::write_string_later(path, section, name, value, std::move(told));
}

// "%.15G" with "." whatever the locale: the C library's printf follows
// LC_NUMERIC, which Qt sets from the user's environment.
QString zoom_factor_text(double zoom_factor)
{
    // Values this close to zero are written as a plain 0, which also keeps "-0" and forms such as
    // "1E-07" out of the file.
    if (zoom_factor >= -0.000001 && zoom_factor <= 0.000001)
        return QStringLiteral("0");
    char text[64];
    // Fifteen significant digits with sign, point and exponent take far fewer than 64 characters,
    // so the result code needs no check. 1.25 gives "1.25"; 1e20 gives "1e+20", which the loop
    // below turns into "1E+20".
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, zoom_factor, std::chars_format::general, 15);
    for (char* c = text; c != end.ptr; ++c)
        *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return QString::fromLatin1(text, end.ptr - text);
}

bool is_digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The longest leading decimal number, as strtod reads one under the "C" locale
// (no hexadecimal, infinity or NaN forms); no number gives 0.
double zoom_factor_value(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    // Gathers just the characters that form a number, so from_chars gets valid input. " +1.5x"
    // becomes "1.5": the plus is dropped because from_chars does not accept a leading one.
    std::string number;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    qsizetype digits = 0;
    for (; i < n && is_digit(text[i]); ++i, ++digits)
        number += text[i].toLatin1();
    if (i < n && text[i] == u'.') {
        number += '.';
        for (++i; i < n && is_digit(text[i]); ++i, ++digits)
            number += text[i].toLatin1();
    }
    // Digits on either side of the point count, so ".5" and "5." are numbers, while "-", "." and
    // an empty text give 0.
    if (digits == 0)
        return 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        // The exponent is read ahead with its own index and joined on only if a digit follows:
        // "2e3" gives 2000, but "2e" and "2e+" give 2.
        qsizetype j = i + 1;
        std::string exponent = "e";
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            exponent += text[j++].toLatin1();
        if (j < n && is_digit(text[j])) {
            for (; j < n && is_digit(text[j]); ++j)
                exponent += text[j].toLatin1();
            number += exponent;
        }
    }
    double value = 0;
    const std::from_chars_result result =
        std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large or too small for a double, such as "1e999", is treated like no number at
    // all.
    if (result.ec == std::errc::result_out_of_range)
        return 0;
    return value;
}

} // namespace

rg_PeiZhiWenJian2::rg_PeiZhiWenJian2(QString folder) : places_{std::move(folder), {}, {}, {}} {}

rg_PeiZhiWenJian2::rg_PeiZhiWenJian2(rg_file_places places) : places_(std::move(places)) {}

rg_chosen_files rg_PeiZhiWenJian2::files() const
{
    // Chosen again at each call and not kept, so a method needing several paths should take them
    // from one result, as journal_folder does.
    rg_chosen_files files = choose_files(places_);
    tell_files_used(files);
    return files;
}

QString rg_PeiZhiWenJian2::config_path() const
{
    return files().config_path;
}

QString rg_PeiZhiWenJian2::journal_folder() const
{
    const rg_chosen_files chosen = files();
    // Only a per-user folder is made here. If that fails the path is returned all the same, and
    // the caller finds out when it opens the journal.
    if (chosen.per_user && !make_private_folder(chosen.journal_folder))
        qCWarning(lc_config).noquote() << "the folder" << chosen.journal_folder << "cannot be made";
    return chosen.journal_folder;
}

double rg_PeiZhiWenJian2::read_zoom_factor() const
{
    return zoom_factor_value(read_value(files(), zoom_factor_key).text);
}

bool rg_PeiZhiWenJian2::write_zoom_factor(double zoom_factor) const
{
    // The write goes to the user's file, so from then on this value hides any MB in the
    // administrator's.
    return write_value(config_path(), zoom_factor_key, zoom_factor_text(zoom_factor));
}

void rg_PeiZhiWenJian2::write_zoom_factor_later(double zoom_factor) const
{
    // No callback is passed, so a failure shows in the log alone.
    write_value_later(config_path(), zoom_factor_key, zoom_factor_text(zoom_factor));
}

QString rg_PeiZhiWenJian2::read_user_name() const
{
    return read_value(config_path(), user_name_key);
}

// Returns true when an answer is still to come through `answered`, false when everything is
// already done. `fill` runs before the return for a plain or empty password, later for a protected
// one, and not at all for a protected one when the keyring may not be asked. With `ask_keyring`,
// `fill` and `answered` must be callable, as they are not tested; `stays_plain` may be empty.
bool rg_PeiZhiWenJian2::read_password_later(QObject* receiver,
                                            std::function<void(const QString&)> fill,
                                            std::function<void()> answered, bool ask_keyring,
                                            std::function<void()> stays_plain) const
{
    const QString path = config_path();
    const QString stored = read_value(path, password_key);
    const rg_data_protection protection;
    if (rg_data_protection::is_protected(stored)) {
        if (!ask_keyring)
            return false;
        protection.unprotect_later(
            stored, receiver,
            [fill = std::move(fill), answered = std::move(answered)](const QString& plain) {
                // The window is still filled, with an empty text, and `answered` still follows, so
                // the wait ends on failure too.
                if (plain.isEmpty())
                    qCWarning(lc_config) << "the stored password reads as empty: it cannot be "
                                            "opened";
                fill(plain);
                answered();
            });
        return true;
    }
    // A plain password is usable at once; protecting it below concerns the file alone.
    fill(stored);
    if (stored.isEmpty() || !ask_keyring)
        return false;
    protection.protect_later(
        stored, receiver,
        [path, stored, answered = std::move(answered),
         stays_plain = std::move(stays_plain)](const std::optional<QString>& sealed) {
            // A protected form too long to be read back whole would lose the
            // password. A hand edit or another instance's write made while the
            // keyring asked wins: the file is compared under its lock.
            if (!sealed) {
                qCWarning(lc_config) << "the password stays in plain text: it cannot be protected";
                // Told only when no protected form could be made, not when that form is too long
                // or its write is refused.
                if (stays_plain)
                    stays_plain();
            } else if (sealed->size() >= value_buffer_size) {
                qCWarning(lc_config) << "the password stays in plain text: its protected form is "
                                        "too long";
            } else {
                // On the receiver's thread, a window's: the lock is not waited for there.
                write_value_later(path, password_key, *sealed, &stored, answered);
                // Leaves before the call below, because write_value_later already passes
                // `answered` on; falling through would call it twice.
                return;
            }
            answered();
        });
    return true;
}

QString rg_PeiZhiWenJian2::portal_base_url() const
{
    QString url = read_value(files(), portal_url_key).text.trimmed();
    // Callers can append a path beginning with a slash. "x //" loses both slashes, then the blank
    // before them in the second trim; a lone "/" ends up empty and gives the default address.
    while (url.endsWith(u'/'))
        url.chop(1);
    url = url.trimmed();
    return url.isEmpty() ? QString::fromLatin1(default_portal_base_url) : url;
}

bool rg_PeiZhiWenJian2::has_password() const
{
    // Looks at the stored text alone, without asking the keyring: a protected password counts even
    // if it cannot be opened.
    return !read_value(config_path(), password_key).isEmpty();
}

bool rg_PeiZhiWenJian2::is_portal_address(const QString& base_url)
{
    const QUrl url(base_url, QUrl::StrictMode);
    // Accepts an origin with nothing after it, so a trailing slash is refused too; portal_base_url
    // strips those beforehand. The searches for "?" and "#" cover the bare characters with nothing
    // behind them.
    return url_origin(base_url) && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           !base_url.contains(u'?') && !base_url.contains(u'#');
}

QString rg_PeiZhiWenJian2::admin_config_line() const
{
    const rg_chosen_files chosen = files();
    QString fault;
    // Empty when there is nothing to tell: the file is absent, not configured, or has its section.
    switch (probe_admin_file(chosen)) {
    case rg_profile_file::section_probe::unreadable:
        fault = QStringLiteral("无法读取");
        break;
    case rg_profile_file::section_probe::without_section:
        fault = QStringLiteral("中没有 [程序配置]");
        break;
    case rg_profile_file::section_probe::missing:
    case rg_profile_file::section_probe::with_section:
        return {};
    }
    const QString url = portal_base_url();
    // In both faulty cases nothing comes from the administrator's file, so an address other than
    // the default can only be from the user's.
    const QString used =
        url == QLatin1String(default_portal_base_url)
            ? QStringLiteral("使用默认门户地址 %1").arg(url)
            : QStringLiteral("门户地址取自 %1").arg(QDir::toNativeSeparators(chosen.config_path));
    // The three texts are filled in by one call, so a "%2" inside a path is not taken for a
    // placeholder.
    return QStringLiteral("> 管理员配置 %1 %2：%3")
        .arg(QDir::toNativeSeparators(chosen.admin_config_path), fault, used);
}

QString rg_PeiZhiWenJian2::ca_file_path() const
{
    const found_value found = read_value(files(), ca_file_key);
    const QString value = found.text.trimmed();
    // Returned before the path is built, since an empty name would resolve to the folder itself.
    if (value.isEmpty())
        return value;
    // An absolute value stays as it is; a relative one starts from the folder of the file it was
    // found in, not the working directory. "certs/../ca.pem" in /etc/x/config.ini gives
    // /etc/x/ca.pem. Whether the file exists is not checked here.
    return QDir::cleanPath(QFileInfo(found.path).absoluteDir().absoluteFilePath(value));
}
