#include "config/config_file.h"

#include "config/log_category.h"
#include "platform/data_protection.h"
#include "platform/profile_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace {

struct config_key {
    const char16_t* section;
    const char16_t* key;
};

constexpr config_key zoom_factor_key{u"程序配置", u"MB"};
constexpr config_key portal_url_key{u"程序配置", u"PortalUrl"};
constexpr config_key ca_file_key{u"程序配置", u"CaFile"};
constexpr config_key user_name_key{u"用户配置", u"user"};
constexpr config_key password_key{u"用户配置", u"Password"};

// The buffer the Windows build reads every value into.
constexpr int value_buffer_size = 10240;

QString read_value(const QString& path, const config_key& key)
{
    return rg_profile_file::read_string(path, QString::fromUtf16(key.section),
                                        QString::fromUtf16(key.key), QString(), value_buffer_size);
}

// The value itself never goes into the line: it may be a password. A refused
// write leaves the file as it was, and the program goes on without it.
bool write_value(const QString& path, const config_key& key, const QString& value,
                 const QString* expected = nullptr)
{
    const QString section = QString::fromUtf16(key.section);
    const QString name = QString::fromUtf16(key.key);
    QString reason;
    const bool written =
        expected ? rg_profile_file::write_string_if(path, section, name, *expected, value, &reason)
                 : rg_profile_file::write_string(path, section, name, value, &reason);
    if (!written)
        qCWarning(lc_config).noquote()
            << "writing" << section + u'/' + name << "to" << path << "failed:" << reason;
    return written;
}

// "%.15G" with "." whatever the locale: the C library's printf follows
// LC_NUMERIC, which Qt sets from the user's environment.
QString zoom_factor_text(double zoom_factor)
{
    if (zoom_factor >= -0.000001 && zoom_factor <= 0.000001)
        return QStringLiteral("0");
    char text[64];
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
    if (digits == 0)
        return 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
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
    if (result.ec == std::errc::result_out_of_range)
        return 0;
    return value;
}

} // namespace

rg_PeiZhiWenJian2::rg_PeiZhiWenJian2(QString folder) : folder_(std::move(folder)) {}

QString rg_PeiZhiWenJian2::config_path() const
{
    const QString folder = folder_.isEmpty() ? QCoreApplication::applicationDirPath() : folder_;
    return folder + QStringLiteral("/config.ini");
}

double rg_PeiZhiWenJian2::read_zoom_factor() const
{
    return zoom_factor_value(read_value(config_path(), zoom_factor_key));
}

bool rg_PeiZhiWenJian2::write_zoom_factor(double zoom_factor) const
{
    return write_value(config_path(), zoom_factor_key, zoom_factor_text(zoom_factor));
}

QString rg_PeiZhiWenJian2::read_user_name() const
{
    return read_value(config_path(), user_name_key);
}

QString rg_PeiZhiWenJian2::read_password() const
{
    const QString path = config_path();
    const QString stored = read_value(path, password_key);
    const rg_data_protection protection;
    if (rg_data_protection::is_protected(stored)) {
        const QString plain = protection.unprotect(stored);
        if (plain.isEmpty())
            qCWarning(lc_config) << "the stored password reads as empty: it cannot be opened";
        return plain;
    }
    if (stored.isEmpty())
        return stored;
    // A protected form too long to be read back whole would lose the password.
    const std::optional<QString> sealed = protection.protect(stored);
    if (!sealed)
        qCWarning(lc_config) << "the password stays in plain text: it cannot be protected";
    else if (sealed->size() >= value_buffer_size)
        qCWarning(lc_config) << "the password stays in plain text: its protected form is too long";
    else
        write_value(path, password_key, *sealed, &stored);
    return stored;
}

bool rg_PeiZhiWenJian2::read_password_later(QObject* receiver,
                                            std::function<void(const QString&)> fill,
                                            std::function<void()> answered, bool ask_keyring) const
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
                if (plain.isEmpty())
                    qCWarning(lc_config) << "the stored password reads as empty: it cannot be "
                                            "opened";
                fill(plain);
                answered();
            });
        return true;
    }
    fill(stored);
    if (stored.isEmpty() || !ask_keyring)
        return false;
    protection.protect_later(
        stored, receiver,
        [path, stored, answered = std::move(answered)](const std::optional<QString>& sealed) {
            // A hand edit or another instance's write made while the keyring
            // asked wins: the file is compared under its lock.
            if (!sealed)
                qCWarning(lc_config) << "the password stays in plain text: it cannot be protected";
            else if (sealed->size() >= value_buffer_size)
                qCWarning(lc_config) << "the password stays in plain text: its protected form is "
                                        "too long";
            else
                write_value(path, password_key, *sealed, &stored);
            answered();
        });
    return true;
}

QString rg_PeiZhiWenJian2::portal_base_url() const
{
    QString url = read_value(config_path(), portal_url_key).trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    url = url.trimmed();
    return url.isEmpty() ? QString::fromLatin1(default_portal_base_url) : url;
}

bool rg_PeiZhiWenJian2::has_password() const
{
    return !read_value(config_path(), password_key).isEmpty();
}

bool rg_PeiZhiWenJian2::is_portal_address(const QString& base_url)
{
    const QUrl url(base_url, QUrl::StrictMode);
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           !base_url.contains(u'?') && !base_url.contains(u'#');
}

QString rg_PeiZhiWenJian2::ca_file_path() const
{
    const QString path = config_path();
    const QString value = read_value(path, ca_file_key).trimmed();
    if (value.isEmpty())
        return value;
    return QDir::cleanPath(QFileInfo(path).absoluteDir().absoluteFilePath(value));
}
