#pragma once

#include "platform/controls.h"
#include "platform/form_base.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>

#include <cstdint>

class rg_my_main_window : public rg_form_base {
    Q_OBJECT
public:
    rg_my_main_window();
    ~rg_my_main_window() override;

    int client_width() const override { return 975; }
    int client_height() const override { return 504; }

    // The controls, in creation order; each widget's objectName is its member name.
    QPointer<QPushButton> clear_button;
    QPointer<QGroupBox> login_group;
    QPointer<QPushButton> login_button;
    QPointer<QGroupBox> date_group;
    QPointer<rg_label> start_time_label;
    QPointer<rg_label> range_dash_label;
    QPointer<QPushButton> search_button;
    QPointer<rg_drop_down_list> start_year_list;
    QPointer<rg_drop_down_list> start_month_list;
    QPointer<rg_label> start_unit_label;
    QPointer<rg_label> end_unit_label;
    QPointer<rg_drop_down_list> end_month_list;
    QPointer<rg_drop_down_list> end_year_list;
    QPointer<QPushButton> test_button;
    QPointer<rg_label> period_label;
    QPointer<rg_drop_down_list> period_days_list;
    QPointer<QCheckBox> show_all_check;
    QPointer<QGroupBox> stats_group;
    QPointer<rg_label> total_label;
    QPointer<rg_label> order_count_label;
    QPointer<rg_label> progress_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<rg_label> progress_count_label;
    QPointer<QGroupBox> log_group;
    QPointer<rg_log_box> log_box;

    QStringList period_list;
    QStringList request_header_lines;
    std::int32_t order_total = 0;

    void refresh_request_headers();

protected:
    void create_controls() override;
    void attach_event_handlers() override;
    void on_created() override;
};
