#pragma once

#include "app/history_window.h"

#include <memory>

// A history window without a source: its tests give it their own runs and
// periods through its function members.
struct rg_history_window_test_seam {
    static std::unique_ptr<rg_history_window> make()
    {
        return std::unique_ptr<rg_history_window>(new rg_history_window());
    }
};
