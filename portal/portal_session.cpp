#include "portal/portal_session.h"

#include <QUrl>

QString portal_origin(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    int port = -1;
    if (scheme == QLatin1String("http"))
        port = 80;
    else if (scheme == QLatin1String("https"))
        port = 443;
    const QString host = parsed.host(QUrl::FullyEncoded);
    if (port < 0 || !parsed.isValid() || host.isEmpty())
        return {};
    return scheme + QStringLiteral("://") + (host.contains(u':') ? u'[' + host + u']' : host) +
           u':' + QString::number(parsed.port(port));
}
