/*
 * Passes a cookie and both URLs straight to the cookie's own line_for and returns its answer.
 */
#pragma once

#include "platform/http_client.h"

#include <QByteArray>
#include <QString>

struct rg_request_cookie_test_seam {
    static QByteArray line_for(const rg_request_cookie& cookie, const QString& first_url,
                               const QString& hop_url)
    {
        return cookie.line_for(first_url, hop_url);
    }
};
