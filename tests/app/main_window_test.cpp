#include "app/main_window.h"
#include "app/startup.h"
#include "platform/ui/controls.h"
#include "tests/support/desk_seam.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct ShownMainWindow : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(window.create_window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
        window.window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.window()));
    }
    // The window's config.ini and runs.db, fresh for each test.
    QTemporaryDir folder;
    rg_my_main_window window{folder.path()};
};

QString label(QWidget* w)
{
    return static_cast<rg_label*>(w)->label_text();
}

TEST_F(ShownMainWindow, fresh_window_shows_the_initial_texts_and_states)
{
    QWidget* form = window.window();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vexmira V2.21"));
    EXPECT_EQ(form->size(), QSize(975, 504));
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(window.log_box->font().pointSize(), 9);

    struct text_case {
        QWidget* control;
        QString text;
    };
    const text_case texts[] = {
        {window.login_group, QStringLiteral("未登录")},
        {window.stats_group, QStringLiteral("统计")},
        {window.log_group, QStringLiteral("日志")},
        {window.date_group, QString()},
        {window.login_button, QStringLiteral("登录")},
        {window.search_button, QStringLiteral("一键检索")},
        {window.clear_button, QStringLiteral("清空")},
        {window.show_all_check, QStringLiteral("显示所有")},
        {window.start_time_label, QStringLiteral("发起时间：")},
        {window.range_dash_label, QStringLiteral("-")},
        {window.start_unit_label, QStringLiteral("年\r\n\r\n月")},
        {window.end_unit_label, QStringLiteral("年\r\n\r\n月")},
        {window.period_label, QStringLiteral("天数/周期：")},
        {window.total_label, QStringLiteral("总数据：-")},
        {window.order_count_label, QStringLiteral("工单数：0")},
        {window.progress_label, QStringLiteral("总进度：")},
        {window.progress_count_label, QStringLiteral("- / -")},
        {window.start_year_list, QStringLiteral("2020")},
        {window.start_month_list, QStringLiteral("1")},
        {window.end_year_list, QStringLiteral("2025")},
        {window.end_month_list, QStringLiteral("1")},
        {window.period_days_list, QStringLiteral("6")},
    };
    for (const text_case& c : texts) {
        SCOPED_TRACE(c.control->objectName().toStdString());
        QString shown;
        if (auto* g = qobject_cast<QGroupBox*>(c.control))
            shown = g->title();
        else if (auto* b = qobject_cast<QAbstractButton*>(c.control))
            shown = b->text();
        else if (auto* l = qobject_cast<rg_drop_down_list*>(c.control))
            shown = l->selected_text();
        else
            shown = label(c.control);
        EXPECT_EQ(shown, c.text);
    }
    EXPECT_EQ(window.start_year_list->count(), 8);
    EXPECT_EQ(window.end_month_list->count(), 12);
    EXPECT_EQ(window.period_days_list->count(), 5);
    EXPECT_FALSE(window.show_all_check->isChecked());
    EXPECT_EQ(window.progress_bar->minimum(), 0);
    EXPECT_EQ(window.progress_bar->maximum(), 100);
    EXPECT_EQ(window.progress_bar->value(), 0);
    EXPECT_TRUE(window.log_box->toPlainText().isEmpty());
    EXPECT_TRUE(window.log_box->isReadOnly());
    EXPECT_FALSE(window.search_button->isEnabled());
    EXPECT_TRUE(window.login_button->isEnabled());
    EXPECT_FALSE(window.test_button->isVisible());
    EXPECT_TRUE(window.login_button->hasFocus());
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window.desk)), 0);

    // Every control answers to its member name, and labels expose their text.
    EXPECT_EQ(form->findChildren<QWidget*>(QString(), Qt::FindChildrenRecursively).size() >= 25,
              true);
    EXPECT_EQ(form->findChild<rg_log_box*>(QStringLiteral("log_box")), window.log_box.data());
    // Screen readers get every label's text through the accessibility tree.
    for (rg_label* l : form->findChildren<rg_label*>()) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(l);
        ASSERT_NE(a, nullptr);
        QString shown = l->label_text();
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        EXPECT_EQ(a->text(QAccessible::Name), shown) << l->objectName().toStdString();
    }
}

TEST_F(ShownMainWindow, controls_stand_at_their_places)
{
    struct place {
        QWidget* control;
        QRect rect;
    };
    const place places[] = {
        {window.clear_button, {53, 171, 40, 18}},   {window.login_button, {30, 48, 88, 40}},
        {window.search_button, {217, 85, 120, 48}}, {window.stats_group, {541, 14, 424, 152}},
        {window.log_box, {8, 16, 936, 288}},
    };
    for (const place& p : places) {
        SCOPED_TRACE(p.control->objectName().toStdString());
        EXPECT_EQ(p.control->geometry(), p.rect);
    }
    // The progress bar stands on the line of 18, 128, 392 × 8, as tall as its
    // time-left text needs, between the labels above it and the group's edge.
    const QRect bar = window.progress_bar->geometry();
    EXPECT_EQ(bar.x(), 18);
    EXPECT_EQ(bar.width(), 392);
    EXPECT_LE(qAbs(bar.center().y() - 131), 1);
    EXPECT_GE(bar.height(), qMax(8, window.progress_bar->fontMetrics().height()));
    EXPECT_GE(bar.top(), window.progress_label->geometry().bottom());
    EXPECT_LT(bar.bottom(), window.stats_group->height() - 2);

    EXPECT_EQ(window.login_button->parentWidget(), window.login_group.data());
    EXPECT_EQ(window.log_box->parentWidget(), window.log_group.data());
    EXPECT_EQ(window.start_year_list->pos(), QPoint(97, 24));
    EXPECT_EQ(window.start_year_list->width(), 64);
}

TEST(ItemList, loads_pairs_as_the_lists_expect)
{
    struct item_case {
        const char16_t* text;
        std::vector<std::pair<QString, int>> items;
    };
    const item_case cases[] = {
        {u"", {}},
        {u"a \n1\nb", {{QStringLiteral("a"), 1}}},
        {u"3\n0\n4\n0", {{QStringLiteral("3"), 0}, {QStringLiteral("4"), 0}}},
        {u"x\u3000\t\u3000\n7", {{QStringLiteral("x"), 7}}},
        {u"  lead\n-12abc", {{QStringLiteral("  lead"), -12}}},
        {u"\n\n\n", {{QString(), 0}, {QString(), 0}}},
        {u"v\n  +42", {{QStringLiteral("v"), 42}}},
        {u"w\nzz", {{QStringLiteral("w"), 0}}},
        {u"big\n99999999999", {{QStringLiteral("big"), 2147483647}}},
        {u"only", {}},
    };
    for (const item_case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        const auto items = parse_item_list(text);
        ASSERT_EQ(items.size(), c.items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].text, c.items[i].first);
            EXPECT_EQ(items[i].value, c.items[i].second);
        }
    }
    rg_drop_down_list list;
    list.addItem(QStringLiteral("old"));
    list.load_item_list(QStringLiteral("a \n1\nb"));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.itemText(0), QStringLiteral("a"));
    EXPECT_EQ(list.itemData(0).toInt(), 1);
}

TEST_F(ShownMainWindow, escape_closes_the_window_even_with_a_list_open)
{
    QSignalSpy closed(&window, &rg_form_base::window_closed);
    window.period_days_list->setFocus();
    window.period_days_list->showPopup();
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    QTest::keyClick(popup, Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(window.window_exists());
}

TEST_F(ShownMainWindow, escape_with_a_modifier_or_elsewhere_does_not_close)
{
    QSignalSpy closed(&window, &rg_form_base::window_closed);
    QTest::keyClick(window.login_button, Qt::Key_Escape, Qt::ShiftModifier);
    QTest::keyClick(window.log_box, Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_EQ(closed.count(), 0);
    QWidget other;
    other.show();
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 0);
    QTest::keyClick(window.log_box, Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(ShownMainWindow, log_lines_land_at_the_end_and_wrap)
{
    window.log_box->append_line(QStringLiteral("first"));
    QTextCursor c = window.log_box->textCursor();
    c.setPosition(1);
    c.setPosition(3, QTextCursor::KeepAnchor);
    window.log_box->setTextCursor(c);
    window.log_box->append_line(QString(400, u'长'));
    window.log_box->append_line(QStringLiteral("third"));
    const QStringList lines = window.log_box->toPlainText().split(u'\n');
    EXPECT_EQ(lines, (QStringList{QStringLiteral("first"), QString(400, u'长'),
                                  QStringLiteral("third"), QString()}));
    EXPECT_FALSE(window.log_box->document()->isUndoAvailable());
    EXPECT_EQ(window.log_box->horizontalScrollBar()->maximum(), 0);
}

class failing_window : public rg_my_main_window {
  protected:
    void create_controls() override
    {
        rg_my_main_window::create_controls();
        throw std::runtime_error("other");
    }
};

void start_failing()
{
    failing_window window;
    run_with_guard([&] { return window.create_window(); },
                   [](const QString& caption, const QString& text) {
                       std::fprintf(stderr, "box[%s][%s]\n", caption.toUtf8().constData(),
                                    text.toUtf8().constData());
                   });
    std::fprintf(stderr, "guard returned\n");
    std::exit(3);
}

TEST(StartupGuard, an_error_while_creating_controls_shows_the_box_and_exits_minus_one)
{
    EXPECT_EXIT(start_failing(), ::testing::ExitedWithCode(255),
                "box\\[运行时异常\\]\\[程序在运行时抛出了未被管理的异常\\]");
}

void run_and_close_with(const QString& folder, int key, Qt::KeyboardModifiers modifiers)
{
    QTimer::singleShot(0, [=] {
        QWidget* w = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->windowTitle() == QStringLiteral("Vexmira V2.21"))
                w = top;
        if (!w)
            std::exit(4);
        if (key == 0)
            w->close();
        else
            QTest::keyClick(w->focusWidget() ? w->focusWidget() : w, Qt::Key(key), modifiers);
    });
    const int code = run_application(folder);
    // std::exit skips the destructors, the temporary folder's too.
    QDir(folder).removeRecursively();
    std::exit(code);
}

TEST(StartupGuard, closing_the_main_window_ends_the_program_with_exit_code_zero)
{
    const QTemporaryDir folder;
    EXPECT_EXIT(run_and_close_with(folder.path(), Qt::Key_Escape, Qt::NoModifier),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_and_close_with(folder.path(), 0, Qt::NoModifier), ::testing::ExitedWithCode(0),
                "");
}

} // namespace
