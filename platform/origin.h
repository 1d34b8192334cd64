#pragma once

#include <QString>

#include <optional>

// Where a portal session belongs: scheme, host and port. Every door the
// session passes (the login window, the capture, the session check, the
// queries and each redirect hop) compares origins made here.
struct rg_origin {
    QString scheme; // "http" or "https"
    // Lower case, a name in its ASCII (IDNA) form, an IPv6 address without
    // brackets. A trailing dot is kept: "h." is another host than "h".
    QString host;
    int port = 0; // the scheme's own when the address names none

    // "https://portal.example.com:443", "http://[::1]:8080"
    QString text() const;
    // As a page's location.origin writes it: the scheme's own port left out.
    QString page_text() const;

    bool operator==(const rg_origin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    bool operator!=(const rg_origin& other) const { return !(*this == other); }
};

// The origin of an absolute http or https address. None for any other text,
// and for one with a user name or password in it, even an empty one: libcurl
// would send it to the host as an Authorization header.
std::optional<rg_origin> url_origin(const QString& url);

// The origin's text, or empty where url_origin gives none.
QString url_origin_text(const QString& url);

// Whether a request to `hop`, on the way from an address of `session`, may
// carry the session's cookie: the same origin, or the upgrade from http on
// port 80 to https on port 443 of the same host. Never down from https to
// http, never to another port or host.
bool session_may_go_to(const rg_origin& session, const rg_origin& hop);
