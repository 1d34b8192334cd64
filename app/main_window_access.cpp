#include "app/main_window_access.h"

#include "app/main_window.h"
#include "platform/ui/accessibility.h"

namespace {

using M = rg_my_main_window;

struct named_control {
    QPointer<rg_drop_down_list> M::*list;
    const char16_t* name;
    // The label that stands beside it, if one does.
    QPointer<rg_label> M::*label;
};

// clang-format off
const named_control named_lists[] = {
    {&M::start_year_list,  u"起始年份",  &M::start_time_label},
    {&M::start_month_list, u"起始月份",  nullptr},
    {&M::end_year_list,    u"结束年份",  nullptr},
    {&M::end_month_list,   u"结束月份",  nullptr},
    {&M::period_days_list, u"天数/周期", &M::period_label},
};
// clang-format on

} // namespace

void make_accessible(rg_my_main_window& w)
{
    for (const named_control& row : named_lists) {
        rg_drop_down_list* list = (w.*row.list).data();
        list->setAccessibleName(QString::fromUtf16(row.name));
        if (row.label)
            (w.*row.label)->setBuddy(list);
    }
    w.progress_bar->setAccessibleName(QStringLiteral("总进度"));
    // The time left is drawn over the bar, partly on its filled part: the
    // bar's own colours keep that text readable (over 4.5:1) under any palette.
    QPalette bar = w.progress_bar->palette();
    bar.setColor(QPalette::Highlight, QColor(0x1a, 0x4f, 0x8c));
    bar.setColor(QPalette::HighlightedText, Qt::white);
    bar.setColor(QPalette::Base, Qt::white);
    bar.setColor(QPalette::Text, Qt::black);
    w.progress_bar->setPalette(bar);
    w.log_box->setAccessibleName(QStringLiteral("日志"));
    describe_progress(w);

    // Reading order: the login, the range from its start to its end, the
    // period, the choice of what is shown, the start, then the log.
    w.set_tab_order({w.login_button, w.start_year_list, w.start_month_list, w.end_year_list,
                     w.end_month_list, w.period_days_list, w.show_all_check, w.search_button,
                     w.clear_button, w.log_box});
    for (QPushButton* button : {w.login_button.data(), w.search_button.data(),
                                w.clear_button.data(), w.test_button.data()})
        press_on_return(button);
}

void describe_progress(rg_my_main_window& w)
{
    if (!w.progress_bar || !w.progress_count_label)
        return;
    QString text = w.progress_count_label->label_text();
    if (w.progress_bar->isTextVisible() && !w.progress_bar->format().isEmpty())
        text += QStringLiteral("，") + w.progress_bar->format();
    w.progress_bar->setAccessibleDescription(text);
}

void announce(rg_my_main_window& w, const QString& text)
{
    if (!w.window_exists())
        return;
    rg_announcer::of(w.window())->announce(text);
}
