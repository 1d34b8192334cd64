#pragma once

#include "platform/http_client.h"
#include "platform/request_thread.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The portal's home page: the login window opens it, the session check asks it.
inline constexpr char portal_home_path[] = "/ass/index/home";

// The portal user named by a home page: the text between the first
// "window.SESSIONUSERNAME='" (ASCII letters in any case) and the next "';",
// unchanged. Empty when either is missing: nobody is signed in.
QString find_session_user_name(const QString& page);

// The home page is read with no limit of the portal's own; a run's queries
// wait behind the check on the one connection, so the wait is bounded here.
inline constexpr int session_check_timeout_ms = 15000;

// What the session check found.
struct rg_session_answer {
    QString user_name; // empty: nobody is signed in, or the answer told nothing
    std::int32_t status_code = 0;
    rg_transfer_outcome outcome = rg_transfer_outcome::broken;
    rg_transfer_failure failure = rg_transfer_failure::other; // when the transfer failed

    // Only a whole answer with status 200 tells who is signed in.
    bool told() const { return status_code == 200 && outcome == rg_transfer_outcome::complete; }
    // Why the check told nothing, in the operator's words; empty when it did.
    QString failure_text() const;
};

// The user named by the check's answer; one that names nobody, or tells
// nothing, leaves a diagnostic line (its status, never its body).
rg_session_answer read_session_answer(const rg_http_response& response);

// Asks the portal's home page who is signed in, on the request thread, after
// every request asked for before it; `answered` follows on the UI thread.
rg_request_thread::job_id
post_session_check(rg_request_thread& requests, const QString& portal_base_url,
                   const QStringList& header_lines, const rg_request_cookie& cookie, int timeout_ms,
                   std::function<void(const rg_session_answer&)> answered);
