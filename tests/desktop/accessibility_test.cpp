// The windows as a keyboard-only operator and a screen reader meet them on a
// real desktop: X, openbox and the accessibility bus, the tree read with
// pyatspi as a screen reader reads it, the keys pressed through the server.
#include "app/history_window.h"
#include "tests/desktop/accessibility_bus.h"
#include "tests/desktop/x_fixture.h"
#include "tests/support/history_window_seam.h"
#include "tests/support/journal_samples.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMenu>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using vex_test::atspi_object;
using vex_test::manager;

// The bound on most waits for a key or focus to take effect. QTest::qWaitFor returns as soon as
// its condition holds, so a long bound costs time only when a case fails.
constexpr int wait_ms = vex_test::x_wait_ms;

// The name in the form run_child_case is given, such as
// "KeysOnX.return_and_enter_press_the_focused_button". Call it from a running case: GoogleTest has
// no current test info outside one, and the pointer is not checked.
QString current_case()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromLatin1(info->test_suite_name()) + u'.' + QString::fromLatin1(info->name());
}

// Runs the current case again in a process of its own on a desktop with the
// accessibility bus; true in that process, where the case goes on.
bool in_process_on_accessibility_bus()
{
    // This has to come before the bus is made, or the child would start a bus and a child of its
    // own, and so on without end.
    if (vex_test::in_child_case())
        return true;
    // Lives until this function returns, so the launcher outlasts the child that depends on it.
    vex_test::accessibility_bus bus;
    if (!bus.started()) {
        // A desktop without dbus-daemon or at-spi-bus-launcher fails the case here; it does not
        // skip it.
        ADD_FAILURE() << bus.error().toStdString();
        return false;
    }
    // The child gets ten minutes, since one read of the tree alone may take up to two.
    const vex_test::child_case_result child =
        vex_test::run_child_case(current_case(), bus.environment(), 600000);
    // The child's failures reach this process only through its exit and output. False follows
    // whether it passed or not, so the caller returns without running its body here.
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
    return false;
}

// A history window with three runs, the latest chosen, its buttons all usable.
std::unique_ptr<rg_history_window> history_window()
{
    // Static, so the samples are made once and shared by later calls, such as the second round of
    // return_and_enter_press_the_focused_button.
    static const auto three = vex_test::make_journal_sample(12, 2024, 1, 2024, 3, 7, {5});
    static const auto older = vex_test::make_journal_sample(11, 2023, 9, 2023, 12, 5);
    auto window = rg_history_window_test_seam::make();
    // Does nothing, so a reload leaves the runs given below in place. A case that wants to see
    // reloads puts its own function here.
    window->read_runs = [] {};
    // An export that never starts: only the buttons matter here.
    window->export_runs = [](rg_export_kind, const QList<qint64>&,
                             const QString&) -> rg_journal_export* { return nullptr; };
    // The table needs a second row: tab_leaves_each_table_of_the_history_window moves from row 0
    // to row 1 with the Down key.
    window->show_runs({older.run, three.run});
    window->show_run(three.run, three.periods);
    return window;
}

// A case of this fixture is entered twice. In the first process SetUp does nothing and the body
// ends at in_process_on_accessibility_bus(); in the child the login setup runs and the body goes
// on to its end.
class AccessibleOnX : public vex_test::login_on_x_server {
  protected:
    // The first process only starts the case again on the accessibility bus.
    void SetUp() override
    {
        if (vex_test::in_child_case())
            login_on_x_server::SetUp();
    }

    // The tree once `ready` holds of it.
    QList<atspi_object> tree_when(const std::function<bool(const QList<atspi_object>&)>& ready)
    {
        // Holds the last tree read, and is returned even when `ready` never held, so that the
        // caller's own checks can say what is missing.
        QList<atspi_object> tree;
        (void)QTest::qWaitFor(
            [&] {
                // Each try starts a new reader process, as a tree is a copy that does not follow
                // the windows. The read keeps this process's event loop running, without which it
                // could not answer the reader's questions. A failed read gives an empty list, so
                // `ready` must cope with one.
                tree = vex_test::read_atspi_tree();
                return ready(tree);
            },
            page_wait_ms);
        return tree;
    }
};

// Both strings must match exactly, and the states are not looked at: an object that is not showing
// counts as well.
bool has(const QList<atspi_object>& tree, const QString& role, const QString& name)
{
    for (const atspi_object& o : tree)
        if (o.role == role && o.name == name)
            return true;
    return false;
}

TEST_F(AccessibleOnX, every_window_names_its_controls_on_the_bus)
{
    // Nothing may come before this: in the first process the fixture is not set up, so no window
    // can be made there.
    if (!in_process_on_accessibility_bus())
        return;
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    ASSERT_NE(open_login(window), nullptr);
    // Opened beside the main and login windows, so that one read of the tree covers all three.
    std::unique_ptr<rg_history_window> history = history_window();
    ASSERT_TRUE(vex_test::show_until_framed(*history));

    // The login page's fields and button come with the engine's own tree,
    // which it builds once it is asked for.
    const QList<atspi_object> tree = tree_when([](const QList<atspi_object>& t) {
        // The password field stands for the whole page: once it is there, the engine has built its
        // tree.
        return has(t, QStringLiteral("password text"), QStringLiteral("密码"));
    });
    // Stops here with one plain message; otherwise each row below would fail on its own.
    ASSERT_FALSE(tree.isEmpty()) << "nothing of the program on the accessibility bus";

    const struct {
        const char* role;
        const char16_t* name;
    } rows[] = {
        // The main window.
        {"frame", u"Vexmira V2.21"},
        {"push button", u"登录"},
        {"combo box", u"起始年份"},
        {"combo box", u"起始月份"},
        {"combo box", u"结束年份"},
        {"combo box", u"结束月份"},
        {"combo box", u"天数/周期"},
        {"check box", u"显示所有"},
        {"push button", u"一键检索"},
        {"push button", u"清空"},
        {"progress bar", u"总进度"},
        {"text", u"日志"},
        // The history window.
        {"frame", u"检索记录"},
        {"table", u"检索列表"},
        {"table", u"周期列表"},
        {"table", u"月合计列表"},
        {"chart", u"月合计图表"},
        {"push button", u"刷新(R)"},
        {"push button", u"保存图表(S)…"},
        {"push button", u"导出 CSV…"},
        {"push button", u"导出 Excel…"},
        // The login window and its page.
        {"frame", u"登录"},
        {"push button", u"快速填表"},
        {"push button", u"缩小"},
        {"push button", u"放大"},
        {"text", u"手机号"},
        {"password text", u"密码"},
    };
    // EXPECT, not ASSERT, so that one run reports all the missing names together.
    for (const auto& row : rows)
        EXPECT_TRUE(has(tree, QString::fromLatin1(row.role), QString::fromUtf16(row.name)))
            << row.role << " " << QString::fromUtf16(row.name).toStdString();

    // No control that shows goes without a name.
    const QStringList controls = {QStringLiteral("push button"), QStringLiteral("combo box"),
                                  QStringLiteral("check box"),   QStringLiteral("progress bar"),
                                  QStringLiteral("table"),       QStringLiteral("chart"),
                                  QStringLiteral("text"),        QStringLiteral("password text")};
    // A name of spaces alone counts as none, since a screen reader would have nothing to say for
    // it.
    for (const atspi_object& o : tree)
        if (o.showing() && controls.contains(o.role))
            EXPECT_FALSE(o.name.trimmed().isEmpty()) << "a " << o.role.toStdString();
    // The description carries what the name leaves out: the progress, the chosen year, the chart's
    // figures. These checks pass over a control that is absent; the rows above are what demand its
    // presence.
    for (const atspi_object& o : tree) {
        if (o.role == QLatin1String("progress bar") && o.name == QStringLiteral("总进度"))
            EXPECT_EQ(o.description, QStringLiteral("- / -"));
        if (o.role == QLatin1String("combo box") && o.name == QStringLiteral("结束年份"))
            EXPECT_EQ(o.description, QStringLiteral("2025"));
        // The month matches the 2024 and 1 that history_window() gives to its latest sample.
        if (o.role == QLatin1String("chart"))
            EXPECT_TRUE(o.description.contains(QStringLiteral("2024年1月 工单数")))
                << o.description.toStdString();
    }
}

// The keyboard alone, as the X server routes it under openbox.
class KeysOnX : public vex_test::on_x_server {
  protected:
    // The object names of the focused widgets, one after each press of `key`.
    QStringList focus_after_each(const char* key, int presses, QWidget* top)
    {
        QStringList names;
        for (int i = 0; i < presses; ++i) {
            // Taken before the press, so that a focus change that comes at once is still noticed.
            QWidget* before = QApplication::focusWidget();
            press(key);
            // A press that moves nothing leaves "(stayed)" in its place. The list keeps one entry
            // for each press, and a comparison shows at which stop the focus got stuck.
            if (!QTest::qWaitFor([&] { return QApplication::focusWidget() != before; }, wait_ms)) {
                names << QStringLiteral("(stayed)");
                continue;
            }
            names << focus_name(top);
        }
        return names;
    }
    // Climbs from the focused widget towards `top` and answers "browser_view" if it meets the view
    // on the way, else the widget's own object name. A focused widget without an object name gives
    // an empty string, which differs from "(none)".
    static QString focus_name(QWidget* top)
    {
        QWidget* focus = QApplication::focusWidget();
        // The engine's own widgets inside the browser view are "the page".
        for (QWidget* w = focus; w && w != top; w = w->parentWidget())
            if (w->objectName() == QLatin1String("browser_view"))
                return QStringLiteral("browser_view");
        return focus ? focus->objectName() : QStringLiteral("(none)");
    }
};

TEST_F(KeysOnX, tab_follows_reading_order_in_the_main_window)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    // A signed-in window: "一键检索" takes part.
    window.search_button->setEnabled(true);
    // The expected order counts from the widget focused before the first press, so the start has
    // to be certain.
    ASSERT_EQ(focus_name(window.window()), QStringLiteral("login_button"));
    // Ten stops, the last being the start again: this shows that the focus goes full circle.
    const QStringList order = {
        QStringLiteral("start_year_list"),  QStringLiteral("start_month_list"),
        QStringLiteral("end_year_list"),    QStringLiteral("end_month_list"),
        QStringLiteral("period_days_list"), QStringLiteral("show_all_check"),
        QStringLiteral("search_button"),    QStringLiteral("clear_button"),
        QStringLiteral("log_box"),          QStringLiteral("login_button")};
    EXPECT_EQ(focus_after_each("Tab", int(order.size()), window.window()), order);
    // Focus is on login_button again by now, so the way back begins one stop before it: log_box,
    // clear_button and so on to start_year_list, then login_button, ten presses again.
    QStringList back(order.rbegin() + 1, order.rend());
    back << QStringLiteral("login_button");
    EXPECT_EQ(focus_after_each("shift+Tab", int(back.size()), window.window()), back);
}

// A Qt table by default keeps Tab for moving between its cells. Such a table would show up here as
// "(stayed)".
TEST_F(KeysOnX, tab_leaves_each_table_of_the_history_window)
{
    use(manager::openbox);
    std::unique_ptr<rg_history_window> history = history_window();
    ASSERT_TRUE(vex_test::show_until_framed(*history));
    // The X server sends keys to the active window, so the window must be active before the first
    // press.
    history->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(history.get(), wait_ms));
    history->runs_table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return history->runs_table->hasFocus(); }, wait_ms));

    // Starts after runs_table, which has the focus, and comes back to it on the eighth press.
    const QStringList order = {
        QStringLiteral("periods_table"),       QStringLiteral("months_table"),
        QStringLiteral("month_chart"),         QStringLiteral("reload_button"),
        QStringLiteral("save_chart_button"),   QStringLiteral("export_csv_button"),
        QStringLiteral("export_excel_button"), QStringLiteral("runs_table")};
    EXPECT_EQ(focus_after_each("Tab", int(order.size()), history.get()), order);
    // Ctrl+Tab leaves a table too, forward and back.
    EXPECT_EQ(focus_after_each("ctrl+Tab", 1, history.get()),
              QStringList{QStringLiteral("periods_table")});
    EXPECT_EQ(focus_after_each("ctrl+shift+Tab", 1, history.get()),
              QStringList{QStringLiteral("runs_table")});
    // The arrows move within a table.
    history->runs_table->setCurrentCell(0, 0);
    // The current row is set to 0 from code first, so only the key can bring it to 1.
    press("Down");
    EXPECT_TRUE(QTest::qWaitFor([&] { return history->runs_table->currentRow() == 1; }, wait_ms));
    EXPECT_TRUE(history->runs_table->hasFocus());
}

using LoginKeysOnX = vex_test::login_on_x_server;

TEST_F(LoginKeysOnX, the_login_window_opens_in_the_page_and_tabs_to_its_buttons)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    ASSERT_NE(open_login(window), nullptr);
    QWidget* login = window.login_window.window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(login, wait_ms));
    // Answers like KeysOnX::focus_name, which this fixture does not have, but gives an empty
    // string when nothing has the focus.
    const auto focus_name = [&] {
        for (QWidget* w = QApplication::focusWidget(); w && w != login; w = w->parentWidget())
            if (w->objectName() == QLatin1String("browser_view"))
                return QStringLiteral("browser_view");
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    };
    // No key has been pressed yet: the window itself has to put the focus in the page.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return focus_name() == QStringLiteral("browser_view"); }, wait_ms))
        << focus_name().toStdString();

    login_button(window, "quick_fill_button")->setFocus(Qt::TabFocusReason);
    const char* keys[] = {"Tab", "Tab", "Tab"};
    const QStringList order = {QStringLiteral("zoom_out_button"), QStringLiteral("zoom_in_button"),
                               QStringLiteral("browser_view")};
    QStringList seen;
    for (const char* key : keys) {
        // Compared by name and not by widget, so a move between the engine's own widgets inside
        // the view does not count as a step.
        const QString before = focus_name();
        press(key);
        (void)QTest::qWaitFor([&] { return focus_name() != before; }, 10000);
        // Added even when the wait ran out; a focus that did not move then appears as the same
        // name twice.
        seen << focus_name();
    }
    EXPECT_EQ(seen, order);
    // Back at the first button, so that Shift+Tab has to go round into the page.
    login_button(window, "quick_fill_button")->setFocus(Qt::TabFocusReason);
    press("shift+Tab");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return focus_name() == QStringLiteral("browser_view"); }, wait_ms))
        << focus_name().toStdString();
}

TEST_F(KeysOnX, return_and_enter_press_the_focused_button)
{
    use(manager::openbox);
    // Qt has separate key codes for these two. Each round makes new windows, so nothing is left
    // over from the first.
    for (const char* key : {"Return", "KP_Enter"}) {
        SCOPED_TRACE(key);
        rg_my_main_window window(folder.path());
        show(window);
        // The log needs a line to lose, or it could be empty before the key is pressed.
        window.log_box->append_line(QStringLiteral("一行"));
        window.clear_button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.clear_button->hasFocus(); }, wait_ms));
        press(key);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return window.log_box->toPlainText().isEmpty(); }, wait_ms));

        std::unique_ptr<rg_history_window> history = history_window();
        int reloads = 0;
        history->read_runs = [&] { ++reloads; };
        ASSERT_TRUE(vex_test::show_until_framed(*history));
        // The main window of this round is still open, and the key must not go there.
        history->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(history.get(), wait_ms));
        history->reload_button->setFocus(Qt::TabFocusReason);
        press(key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return reloads == 1; }, wait_ms));
    }
}

TEST_F(KeysOnX, shift_f10_and_the_menu_key_open_the_log_menu)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    // Watches that Escape closes the menu and not the window behind it.
    QSignalSpy closed(&window, &rg_form_base::window_closed);
    for (const char* key : {"shift+F10", "Menu"}) {
        SCOPED_TRACE(key);
        window.log_box->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.log_box->hasFocus(); }, wait_ms));
        press(key);
        QMenu* menu = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // A popup of another kind casts to null, and the wait goes on.
                return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr;
            },
            wait_ms));
        // Its first entry is chosen, and the program's own entries have mnemonics.
        EXPECT_NE(menu->activeAction(), nullptr);
        // At the caret, above it where the screen has no room below.
        const QRect box(window.log_box->mapToGlobal(QPoint(0, 0)), window.log_box->size());
        // Both rectangles are in screen coordinates: a menu is a window of its own, so the box's
        // corner is mapped to match.
        EXPECT_TRUE(box.intersects(menu->geometry()));
        for (QAction* action : menu->actions())
            if (action->objectName().endsWith(QStringLiteral("_action")))
                EXPECT_TRUE(action->text().contains(u'&')) << action->text().toStdString();
        press("Escape");
        // The old menu must be gone before the next round, which would otherwise take it for the
        // new one.
        ASSERT_TRUE(
            QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, wait_ms));
    }
    // Gives a late close time to arrive before the count is read.
    settle();
    EXPECT_EQ(closed.count(), 0);
}

TEST_F(KeysOnX, the_focused_control_shows_its_focus_from_the_start)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    // No key has been pressed, so the focus must look right without the keyboard having been used.
    ASSERT_TRUE(window.login_button->hasFocus());
    QApplication::sync();
    // The same widget is drawn twice, and a single differing pixel is enough to tell the two
    // pictures apart.
    const QImage focused = window.login_button->grab().toImage();
    press("Tab");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.login_button->hasFocus(); }, wait_ms));
    const QImage unfocused = window.login_button->grab().toImage();
    EXPECT_NE(focused, unfocused) << "the button looks the same with the focus as without";
}

} // namespace
