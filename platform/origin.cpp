/*
 * Reduces an http or https address to a scheme, host and port that can be compared, and decides
 * from two of them whether a session's cookie may follow a redirect. url_origin parses and
 * refuses, and url_origin_text turns its refusal into an empty string.
 */
#include "platform/origin.h"

#include <QUrl>

namespace {

int default_port(const QString& scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

QString host_text(const QString& host)
{
    // Brackets keep an IPv6 address's colons apart from the one before the port, as in [::1]:8080.
    return host.contains(u':') ? u'[' + host + u']' : host;
}

} // namespace

QString rg_origin::text() const
{
    return scheme + QStringLiteral("://") + host_text(host) + u':' + QString::number(port);
}

QString rg_origin::page_text() const
{
    QString text = scheme + QStringLiteral("://") + host_text(host);
    if (port != default_port(scheme))
        text += u':' + QString::number(port);
    return text;
}

std::optional<rg_origin> url_origin(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    const int port = default_port(scheme);
    if (port < 0 || !parsed.isValid())
        return std::nullopt;
    // QUrl keeps an empty user part ("http://@host") only in the authority.
    if (!parsed.userInfo().isEmpty() || parsed.authority(QUrl::FullyEncoded).contains(u'@'))
        return std::nullopt;
    const QString host = parsed.host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty())
        return std::nullopt;
    return rg_origin{scheme, host, parsed.port(port)};
}

QString url_origin_text(const QString& url)
{
    const std::optional<rg_origin> origin = url_origin(url);
    return origin ? origin->text() : QString();
}

bool session_may_go_to(const rg_origin& session, const rg_origin& hop)
{
    if (session == hop)
        return true;
    return session.host == hop.host && session.scheme == QLatin1String("http") &&
           session.port == 80 && hop.scheme == QLatin1String("https") && hop.port == 443;
}
