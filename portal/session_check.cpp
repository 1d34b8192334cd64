#include "portal/session_check.h"

#include "portal/log_category.h"
#include "platform/ascii_text.h"

#include <memory>

QString find_session_user_name(const QString& page)
{
    const QLatin1StringView marker("window.SESSIONUSERNAME='");
    const qsizetype start = find_ascii_ignoring_case(page, marker, 0);
    if (start < 0)
        return {};
    const qsizetype name_start = start + marker.size();
    const qsizetype end = find_ascii_ignoring_case(page, QLatin1StringView("';"), name_start);
    if (end < 0)
        return {};
    return page.mid(name_start, end - name_start);
}

QString rg_session_answer::failure_text() const
{
    if (told())
        return {};
    if (status_code == 0)
        return QStringLiteral("门户没有应答");
    if (status_code != 200)
        return QStringLiteral("门户返回状态 %1").arg(status_code);
    return QStringLiteral("门户的应答不完整");
}

rg_session_answer read_session_answer(const rg_http_response& response)
{
    rg_session_answer answer;
    answer.status_code = response.status_code;
    answer.outcome = response.transfer_outcome;
    answer.failure = response.transfer_outcome == rg_transfer_outcome::complete
                         ? rg_transfer_failure::none
                         : response.failure;
    // A 500 page or a page cut short may name a user without vouching for one.
    if (answer.told())
        answer.user_name = find_session_user_name(response.body_text());
    if (answer.user_name.isEmpty())
        qCWarning(lc_portal).nospace()
            << "session check: the home page names no signed-in user (HTTP status "
            << response.status_code << (answer.told() ? ")" : ", answer not whole)");
    return answer;
}

rg_request_thread::job_id post_session_check(rg_request_thread& requests,
                                             const QString& portal_base_url,
                                             const QStringList& header_lines,
                                             const rg_request_cookie& cookie, int timeout_ms,
                                             std::function<void(const rg_session_answer&)> answered)
{
    const QString url = portal_base_url + QLatin1String(portal_home_path);
    auto found = std::make_shared<rg_session_answer>();
    return requests.post(
        [=](rg_http_client& client) {
            *found = read_session_answer(
                client.post_request(url, std::nullopt, header_lines, cookie, timeout_ms));
        },
        [found, answered = std::move(answered)](qint64) { answered(*found); });
}
