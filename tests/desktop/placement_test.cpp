// Where the windows open at a scale of 1, 1.5 and 2 on a 1280 × 800 screen,
// and under a dark palette, with openbox framing them; and the program's icon
// on every window once it is loaded. Screenshots go to
// $VEXMIRA_SCREENSHOT_DIR when that is set.
#include "app/history_window.h"
#include "app/startup.h"
#include "tests/desktop/x_fixture.h"
#include "tests/support/dark_palette.h"
#include "tests/support/history_window_seam.h"
#include "tests/support/journal_samples.h"
#include "tests/support/scripted_secret_service.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using vex_test::manager;

// Opens the main, login and history windows on the X server and asks two things: whether openbox's
// title bars land on the screen, and whether the program's icon reaches the windows as a property.
// The placement test uses two processes: the parent starts the same case again with a scale factor
// in its environment, and the child opens and measures the windows. The icon test stays in one
// process and reads the property with xprop before and after the icon is loaded.
constexpr int wait_ms = vex_test::x_wait_ms;

// One placement case. The scale stays text because it goes unchanged into an environment variable
// and, with its dot replaced, into the test's name.
struct look {
    const char* scale;
    bool dark;
};

// GoogleTest accepts letters, digits and underscores in these names and needs them unique: "1.5"
// becomes scale_1_5, and the suffix in scale_1_dark keeps it apart from the light case at the same
// scale.
std::string name_of(const ::testing::TestParamInfo<look>& info)
{
    std::string scale = info.param.scale;
    for (char& c : scale)
        if (c == '.')
            c = '_';
    return "scale_" + scale + (info.param.dark ? "_dark" : "");
}

class Placed : public vex_test::on_x_server, public ::testing::WithParamInterface<look> {
  protected:
    // The parent goes without the fixture's set-up, so its branch of the test must return before
    // it uses the server.
    void SetUp() override
    {
        // The scale is the process's: the case runs again in one of its own.
        if (vex_test::in_child_case())
            on_x_server::SetUp();
    }
};

TEST_P(Placed, every_window_opens_with_its_title_bar_on_the_screen)
{
    if (!vex_test::in_child_case()) {
        QProcessEnvironment env;
        // Qt reads this variable while the application object is being built, so setting it in the
        // running process would come too late.
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(GetParam().scale));
        // The full name includes the parameter, as in
        // X11/Placed.every_window_opens_with_its_title_bar_on_the_screen/scale_1_5, so the child
        // repeats this one case.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const vex_test::child_case_result child = vex_test::run_child_case(
            QString::fromLatin1(info->test_suite_name()) + u'.' + QString::fromLatin1(info->name()),
            env, 600000);
        EXPECT_TRUE(child.passed()) << child.output.toStdString();
        return;
    }
    if (IsSkipped())
        return;
    use(manager::openbox);
    // Set before the windows are built, so they start out with the dark colours.
    if (GetParam().dark)
        QApplication::setPalette(vex_test::dark_palette());
    rg_my_main_window window(folder.path());
    show(window);
    window.login_window.open();
    QWidget* login = window.login_window.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login, wait_ms));
    const auto sample = vex_test::make_journal_sample(12, 2024, 1, 2024, 12, 7, {5});
    const auto history = rg_history_window_test_seam::make();
    history->show_runs({sample.run});
    history->show_run(sample.run, sample.periods);
    ASSERT_TRUE(vex_test::show_until_framed(*history));

    for (QWidget* w : {window.window(), login, static_cast<QWidget*>(history.get())}) {
        SCOPED_TRACE(w->windowTitle().toStdString());
        // Framed: the manager's title bar stands over the client area.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->frameGeometry().top() < w->geometry().top(); },
                                    wait_ms));
        const QRect area = w->screen()->availableGeometry();
        const QRect frame = w->frameGeometry();
        // The strip between the frame's top and the client area's: with a frame at 100 and a
        // client area at 122 it is 22 high and covers 100 to 121.
        const QRect title_bar(frame.topLeft(),
                              QSize(frame.width(), w->geometry().top() - frame.top()));
        EXPECT_TRUE(area.contains(title_bar.topLeft())) << frame.x() << "," << frame.y();
        EXPECT_TRUE(area.contains(title_bar.bottomLeft()));
        // A frame wider than the screen cannot show both ends. At a scale of 2 the 1280 × 800
        // screen counts as 640 × 400, so the 975-wide main window is checked at its left corners
        // alone.
        if (frame.width() <= area.width())
            EXPECT_TRUE(area.contains(title_bar.topRight())) << frame.right();
        if (frame.height() <= area.height())
            EXPECT_GE(area.bottom(), frame.bottom());
    }
    // The fixed sizes stay.
    EXPECT_EQ(window.window()->size(), QSize(975, 504));
    // Sizes are in device-independent pixels, so the numbers hold at each scale; at 1.5 this one
    // covers 1158 × 918 pixels on the server.
    EXPECT_EQ(login->size(), QSize(772, 612));

    const QString folder_for_shots = qEnvironmentVariable("VEXMIRA_SCREENSHOT_DIR");
    if (!folder_for_shots.isEmpty()) {
        QApplication::sync();
        // name_of() does not read the index, so 0 will do; the parameter's name keeps the pictures
        // of different cases apart.
        const QString name = QString::fromStdString(name_of({GetParam(), 0}));
        for (QWidget* w : {login, static_cast<QWidget*>(history.get()), window.window()}) {
            w->raise();
            w->activateWindow();
            (void)QTest::qWaitForWindowActive(w, wait_ms);
            QTest::qWait(300); // only for the picture: the server draws after the raise
            const QRect frame = w->frameGeometry();
            const qreal scale = w->devicePixelRatio();
            // The server counts device pixels while Qt's geometry is scaled: an x of 40 at 1.5
            // becomes 60, and a fraction is cut off, 25 giving 37. A window without an object name
            // is filed under its title.
            x->take_picture(
                int(frame.x() * scale), int(frame.y() * scale), int(frame.width() * scale),
                int(frame.height() * scale),
                QDir(folder_for_shots)
                    .filePath(name + u'-' + w->objectName() +
                              (w->objectName().isEmpty() ? w->windowTitle() : QString()) +
                              QStringLiteral(".png")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(X11, Placed,
                         ::testing::Values(look{"1", false}, look{"1.5", false}, look{"2", false},
                                           look{"1", true}),
                         name_of);

class IconOnX : public vex_test::on_x_server {
  protected:
    // Asks the server, not Qt. For a property that is set, xprop prints its type after the name;
    // for a missing one it prints the name without the type, so the search text includes
    // "(CARDINAL)".
    bool has_icon(QWidget* w)
    {
        return x
            ->run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w->winId()),
                                            QStringLiteral("_NET_WM_ICON")})
            .contains(QStringLiteral("_NET_WM_ICON(CARDINAL)"));
    }
};

TEST_F(IconOnX, every_window_takes_the_program_icon_once_it_is_loaded)
{
    // Without a manager, which may give a window without an icon one of its own.
    use(manager::none);
    rg_my_main_window window(folder.path());
    show(window);
    window.login_window.open();
    QWidget* login = window.login_window.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login, wait_ms));
    // An icon already set in this process would make the later checks pass without the loading, so
    // the test stops here if there is one.
    ASSERT_TRUE(QApplication::windowIcon().isNull());
    EXPECT_FALSE(has_icon(window.window()));

    // Loaded after the main window's next paint, as at start-up.
    set_program_icon_after_paint(window.window());
    // Asks for the paint that the loading waits for; a window at rest might not paint again by
    // itself.
    window.window()->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return has_icon(window.window()); }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return has_icon(login); }, wait_ms));

    // Built after the loading, unlike the other two, so this covers windows that open later in a
    // session.
    const auto history = rg_history_window_test_seam::make();
    ASSERT_TRUE(vex_test::show_until_framed(*history));
    EXPECT_TRUE(QTest::qWaitFor([&] { return has_icon(history.get()); }, wait_ms));
}

} // namespace
