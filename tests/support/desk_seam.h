#pragma once

#include "search/search_desk.h"

// What the tests reach inside the desk and no window may: the run (to shorten
// its pauses and watch its periods), the session held and whether a check is
// on its way.
struct rg_search_desk_test_seam {
    static rg_search_run& run(rg_search_desk& desk) { return desk.run_; }
    static const rg_portal_session& session(const rg_search_desk& desk) { return desk.session_; }
    static const QString& config_folder(const rg_search_desk& desk) { return desk.config_folder_; }
    static bool session_check_pending(const rg_search_desk& desk)
    {
        return desk.check_on_its_way();
    }
    static void sign_in(rg_search_desk& desk, const QString& user_name)
    {
        desk.show_login_state(user_name);
    }
};

struct rg_search_run_test_seam {
    static std::int32_t order_total(const rg_search_run& run) { return run.order_total_; }
};

namespace vex_test {

// The total "工单数：" shows, as a number.
inline std::int32_t run_order_total(const rg_search_run& run)
{
    return rg_search_run_test_seam::order_total(run);
}

inline rg_search_run& desk_run(rg_search_desk& desk)
{
    return rg_search_desk_test_seam::run(desk);
}
inline const rg_portal_session& desk_session(const rg_search_desk& desk)
{
    return rg_search_desk_test_seam::session(desk);
}
inline const QString& desk_config_folder(const rg_search_desk& desk)
{
    return rg_search_desk_test_seam::config_folder(desk);
}
inline bool desk_session_check_pending(const rg_search_desk& desk)
{
    return rg_search_desk_test_seam::session_check_pending(desk);
}

// As a check that found `user_name` for the session held: for the tests of
// runs that are not about signing in.
inline void desk_sign_in(rg_search_desk& desk, const QString& user_name = QStringLiteral("tester"))
{
    rg_search_desk_test_seam::sign_in(desk, user_name);
}

} // namespace vex_test
