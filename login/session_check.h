#pragma once

#include <QString>

#include <cstdint>

// The portal's home page: the login window opens it, the session check asks it.
inline constexpr char portal_home_path[] = "/ass/index/home";

// The portal user named by a home page: the text between the first
// "window.SESSIONUSERNAME='" (ASCII letters in any case) and the next "';",
// unchanged. Empty when either is missing: nobody is signed in.
QString find_session_user_name(const QString& page);

// find_session_user_name for the session check's answer; an answer that
// names nobody leaves a diagnostic line (its status, never its body).
QString checked_session_user_name(std::int32_t status_code, const QString& page);

// The home page is read with no limit of the portal's own; a run's queries
// wait behind the check on the one connection, so the wait is bounded here.
inline constexpr int session_check_timeout_ms = 15000;
