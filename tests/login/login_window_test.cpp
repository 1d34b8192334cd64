#include "login/login_window.h"

#include "login/portal_session.h"
#include "platform/ui/browser_engine.h"
#include "tests/login/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString demo_mobile = QStringLiteral("13800000000");
const QString demo_password = QStringLiteral("demo123");

rg_browser_view* view_of(const rg_DengLuChuangKou& login)
{
    return login.window()
               ? login.window()->findChild<rg_browser_view*>(QStringLiteral("browser_view"))
               : nullptr;
}

QPushButton* button_of(const rg_DengLuChuangKou& login, const char* name)
{
    return login.window()->findChild<QPushButton*>(QString::fromLatin1(name));
}

QString input_value(rg_browser_view& view, const QString& id)
{
    return evaluate(view, QStringLiteral("document.getElementById('%1').value").arg(id)).toString();
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

void reset_session(const QString& cookie = {})
{
    rg_portal_session& session = rg_portal_session::instance();
    session.captured_cookie = cookie;
    session.captured_user_agent = cookie;
    session.session_captured = false;
}

class LoginWindow : public ::testing::Test {
  protected:
    // A portal of its own for each case: it knows no session of an earlier
    // one, whatever cookies the engine still holds.
    void SetUp() override
    {
        portal = std::make_unique<vex_test::demo_portal_process>();
        ASSERT_TRUE(portal->started()) << portal->error().toStdString();
        ASSERT_TRUE(folder.isValid());
        write_config(QStringLiteral("1"), QStringLiteral("someone"), QStringLiteral("secret"));
        reset_session();
        login = std::make_unique<rg_DengLuChuangKou>(folder.path());
    }

    // A null zoom leaves "MB" out; user and password are always written.
    void write_config(const QString& zoom, const QString& user, const QString& password)
    {
        vex_test::config_ini values{portal->base_url(), std::nullopt, user, password};
        if (!zoom.isNull())
            values.zoom_factor = zoom;
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), values));
    }

    QString config_text() const { return vex_test::read_config_ini(folder.path()); }

    // Opens the window and waits for its first page.
    rg_browser_view* open_and_wait()
    {
        login->open();
        rg_browser_view* view = view_of(*login);
        if (!view)
            return nullptr;
        QSignalSpy finished(view, &rg_browser_view::load_finished);
        if (!finished.wait(page_wait_ms) || !finished.takeFirst().at(0).toBool())
            return nullptr;
        return view;
    }

    void sign_in_through_page(rg_browser_view& view)
    {
        QSignalSpy finished(&view, &rg_browser_view::load_finished);
        view.run_script(QStringLiteral("document.getElementById('mobile').value = '%1';"
                                       "document.getElementById('passwd').value = '%2';"
                                       "document.getElementById('login').click();")
                            .arg(demo_mobile, demo_password));
        ASSERT_TRUE(finished.wait(page_wait_ms));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return view.cookie_text().contains(QStringLiteral("ASSSESSION=")); },
            page_wait_ms));
    }

    void close_window()
    {
        login->window()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !login->window_exists(); }, page_wait_ms));
    }

    std::unique_ptr<vex_test::demo_portal_process> portal;
    QTemporaryDir folder;
    std::unique_ptr<rg_DengLuChuangKou> login;
};

} // namespace

TEST_F(LoginWindow, OpensAsAFixedTopLevelWindowWithItsControls)
{
    EXPECT_FALSE(login->window_exists());
    ASSERT_NE(open_and_wait(), nullptr);
    QWidget* window = login->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("登录"));
    EXPECT_EQ(window->size(), QSize(772, 612));
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->font().pointSize(), 9);

    struct row {
        const char* name;
        const char* caption;
        QRect geometry;
    };
    const row rows[] = {
        {"zoom_out_button", "-", {741, 590, 20, 20}},
        {"zoom_in_button", "+", {717, 590, 20, 20}},
        {"quick_fill_button", "快速填表", {621, 590, 80, 20}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QPushButton* button = button_of(*login, r.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(r.caption));
        EXPECT_EQ(button->geometry(), r.geometry);
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(button->isEnabled());
    }
    EXPECT_EQ(view_of(*login)->geometry(), QRect(9, 10, 752, 576));
}

TEST_F(LoginWindow, OpensTheHomePageAtTheStoredZoom)
{
    struct row {
        QString stored;
        float shown;
    };
    // A missing or unusable factor arrives as 0, which the view shows at 1.
    const row rows[] = {
        {QStringLiteral("1.5"), 1.5f}, {QString(), 1.0f},           {QStringLiteral("abc"), 1.0f},
        {QStringLiteral("-2"), 1.0f},  {QStringLiteral("9"), 5.0f},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.stored.toStdString());
        write_config(r.stored, {}, {});
        rg_browser_view* view = open_and_wait();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->current_url(), portal->base_url() + QStringLiteral("/ass/index/home"));
        EXPECT_EQ(view->zoom_factor(), r.shown);
        EXPECT_NEAR(evaluate(*view, QStringLiteral("window.devicePixelRatio")).toDouble(), r.shown,
                    0.01);
        login->destroy_window();
    }
}

TEST_F(LoginWindow, ZoomButtonsStoreTheFactorTheViewReadsBack)
{
    struct row {
        const char* start;
        const char* button;
        float in_force;
        const char* stored;
    };
    // At the ends of the range the view keeps the nearest factor it shows.
    const row rows[] = {
        {"1", "zoom_in_button", 1.1f, "1.10000002384186"},
        {"1", "zoom_out_button", 0.9f, "0.899999976158142"},
        {"5", "zoom_in_button", 5.0f, "5"},
        {"0.25", "zoom_out_button", 0.25f, "0.25"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.button);
        SCOPED_TRACE(r.start);
        write_config(QString::fromLatin1(r.start), {}, {});
        rg_browser_view* view = open_and_wait();
        ASSERT_NE(view, nullptr);
        QTest::mouseClick(button_of(*login, r.button), Qt::LeftButton);
        EXPECT_EQ(view->zoom_factor(), r.in_force);
        EXPECT_TRUE(config_text().contains(QStringLiteral("MB=") + QString::fromLatin1(r.stored)))
            << config_text().toStdString();
        login->destroy_window();
    }
}

TEST_F(LoginWindow, SigningInAndClosingCapturesTheSession)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    sign_in_through_page(*view);
    const QString user_agent = view->user_agent();
    close_window();

    const rg_portal_session& session = rg_portal_session::instance();
    EXPECT_TRUE(session.captured_cookie.contains(QStringLiteral("ASSSESSION=")))
        << session.captured_cookie.toStdString();
    EXPECT_TRUE(session.captured_cookie.contains(QStringLiteral("lang=")));
    EXPECT_FALSE(user_agent.isEmpty());
    EXPECT_EQ(session.captured_user_agent, user_agent);
    EXPECT_TRUE(session.session_captured);
}

TEST_F(LoginWindow, ClosingWithoutSigningInStillReplacesTheCookieText)
{
    reset_session(QStringLiteral("stale=1"));
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    const QString held = view->cookie_text();
    close_window();
    const rg_portal_session& session = rg_portal_session::instance();
    EXPECT_EQ(session.captured_cookie, held);
    EXPECT_NE(session.captured_cookie, QStringLiteral("stale=1"));
    EXPECT_TRUE(session.session_captured);
}

TEST_F(LoginWindow, ReopeningLoadsAfreshWithTheCookiesTheEngineKept)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    sign_in_through_page(*view);
    QTest::mouseClick(button_of(*login, "zoom_in_button"), Qt::LeftButton);
    close_window();
    const QString first_cookie = rg_portal_session::instance().captured_cookie;

    rg_browser_view* again = open_and_wait();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->current_url(), portal->base_url() + QStringLiteral("/ass/index/home"));
    EXPECT_EQ(again->zoom_factor(), 1.1f);
    EXPECT_EQ(evaluate(*again, QStringLiteral("window.SESSIONUSERNAME")).toString(),
              QStringLiteral("演示操作员"));
    close_window();
    EXPECT_EQ(rg_portal_session::instance().captured_cookie, first_cookie);
}

TEST_F(LoginWindow, FillFormFieldKeepsHostileValuesInTheirLiteral)
{
    const QString values[] = {
        QStringLiteral("a\"b"),
        QStringLiteral("it's"),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("cr\rlf\nboth\r\n"),
        QStringLiteral("</script><script>window.pwned=1</script>"),
        QStringLiteral("${window.pwned=1}`"),
        QStringLiteral("\"; window.pwned = 1; \""),
        QStringLiteral("'; window.pwned = 1; '"),
        QStringLiteral("\\\"; window.pwned = 1; //"),
        QStringLiteral("line\u2028window.pwned=1\u2029"),
        QString::fromUtf8("emoji \xF0\x9F\x98\x80 中文密码"),
        QString(),
    };
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    // A plain element keeps whatever string its value property is given; the
    // page's single-line input drops line breaks, as HTML inputs do.
    evaluate(*view, QStringLiteral(
                        "document.body.appendChild(document.createElement('div')).id = 'probe'"));
    for (const QString& value : values) {
        SCOPED_TRACE(value.toStdString());
        login->fill_form_field(QStringLiteral("probe"), value);
        login->fill_form_field(QStringLiteral("passwd"), value);
        EXPECT_EQ(
            evaluate(*view, QStringLiteral("document.getElementById('probe').value")).toString(),
            value);
        EXPECT_EQ(input_value(*view, QStringLiteral("passwd")),
                  QString(value).remove(QLatin1Char('\r')).remove(QLatin1Char('\n')));
        EXPECT_EQ(evaluate(*view, QStringLiteral("typeof window.pwned")).toString(),
                  QStringLiteral("undefined"));
    }
    // A hostile id finds no element and runs nothing.
    login->fill_form_field(QStringLiteral("x'); window.pwned = 1; ('"), QStringLiteral("v"));
    EXPECT_EQ(evaluate(*view, QStringLiteral("typeof window.pwned")).toString(),
              QStringLiteral("undefined"));
}

TEST_F(LoginWindow, QuickFillReadsTheStoredValuesAfreshAndLeavesTheClipboard)
{
    QApplication::clipboard()->setText(QStringLiteral("clipboard before"));
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);

    struct row {
        QString user;
        QString password;
    };
    const row rows[] = {
        {QStringLiteral("13800000000"),
         QString::fromUtf8("p\"a's\\s</script>${x}\u2028中文\xF0\x9F\x98\x80")},
        {QString(), QString()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.password.toStdString());
        write_config(QStringLiteral("1"), r.user, r.password);
        QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
        EXPECT_EQ(input_value(*view, QStringLiteral("mobile")), r.user);
        EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), r.password);
    }
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("clipboard before"));
}

TEST_F(LoginWindow, QuickFillOnAPageWithoutTheInputsChangesNothing)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    QSignalSpy finished(view, &rg_browser_view::load_finished);
    view->load_url(QStringLiteral("data:text/html,<p id='other'>no form here</p>"));
    ASSERT_TRUE(finished.wait(page_wait_ms));
    const QString before =
        evaluate(*view, QStringLiteral("document.documentElement.outerHTML")).toString();

    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_EQ(evaluate(*view, QStringLiteral("document.documentElement.outerHTML")).toString(),
              before);
    EXPECT_TRUE(view->current_url().startsWith(QStringLiteral("data:")));
    EXPECT_TRUE(login->window_exists());
}

TEST_F(LoginWindow, OpeningAnOpenWindowLeavesItAsItIs)
{
    ASSERT_NE(open_and_wait(), nullptr);
    QWidget* window = login->window();
    rg_browser_view* view = view_of(*login);
    window->move(window->pos() + QPoint(13, 17));
    const QPoint moved = window->pos();

    login->open();
    EXPECT_EQ(login->window(), window);
    EXPECT_EQ(view_of(*login), view);
    EXPECT_EQ(window->pos(), moved);
    int login_windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        login_windows += top->isVisible() && top->windowTitle() == QStringLiteral("登录");
    EXPECT_EQ(login_windows, 1);
}

TEST_F(LoginWindow, EscClosesFromTheButtonsButNotFromThePage)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    login->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(login->window()));

    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return QApplication::focusWidget() && view->isAncestorOf(QApplication::focusWidget());
        },
        page_wait_ms));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(login->window_exists());
    EXPECT_FALSE(rg_portal_session::instance().session_captured);

    QPushButton* button = button_of(*login, "quick_fill_button");
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_FALSE(login->window_exists());
    EXPECT_TRUE(rg_portal_session::instance().session_captured);
}

TEST_F(LoginWindow, DestroyingTheOwnerCapturesNothing)
{
    reset_session(QStringLiteral("kept=1"));
    ASSERT_NE(open_and_wait(), nullptr);
    QPointer<QWidget> window = login->window();
    login.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, page_wait_ms));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(rg_portal_session::instance().captured_cookie, QStringLiteral("kept=1"));
    EXPECT_FALSE(rg_portal_session::instance().session_captured);
}

namespace {

struct child_result {
    int exit_code = -1;
    QByteArray output;
};

// One case of this binary in a process of its own, with `env` added.
child_result run_child_case(const char* filter, const QProcessEnvironment& env)
{
    QProcess child;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(env);
    all.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    all.insert(QStringLiteral("VEXMIRA_LOGIN_TEST_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(all);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(filter)});
    child_result result;
    if (child.waitForFinished(page_wait_ms * 2) && child.exitStatus() == QProcess::NormalExit)
        result.exit_code = child.exitCode();
    result.output = child.readAll();
    return result;
}

bool in_child()
{
    return !qEnvironmentVariableIsEmpty("VEXMIRA_LOGIN_TEST_CHILD");
}

} // namespace

TEST_F(LoginWindow, AnEngineThatCannotStartLeavesAWindowThatSaysSo)
{
    const QString crashing = folder.filePath(QStringLiteral("crashing-helper"));
    ASSERT_TRUE(write_file(crashing, "#!/bin/sh\nkill -SEGV $$\n"));
    QFile::setPermissions(crashing, QFile::permissions(crashing) | QFileDevice::ExeOwner);
    const QString helpers[] = {folder.filePath(QStringLiteral("no-such-helper")),
                               QStringLiteral("/bin/false"), crashing};
    for (const QString& helper : helpers) {
        SCOPED_TRACE(helper.toStdString());
        QProcessEnvironment env;
        env.insert(QStringLiteral("QTWEBENGINEPROCESS_PATH"), helper);
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vexmira.*=true"));
        const child_result child = run_child_case("LoginWindowChild.EngineCannotStart", env);
        EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
        EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
        // The label says that it failed; the diagnostic line says why.
        const QByteArray why = helper == helpers[0]
                                   ? "vexmira.browser: the engine cannot start"
                                   : "vexmira.browser: the page process ended abnormally";
        EXPECT_TRUE(child.output.contains(why)) << child.output.toStdString();
    }
}

TEST_F(LoginWindow, EngineShutdownAfterACloseEndsCleanly)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("VEXMIRA_LOGIN_TEST_PORTAL"), portal->base_url());
    const child_result child = run_child_case("LoginWindowChild.ShutdownAfterClose", env);
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    EXPECT_FALSE(child.output.contains("still not deleted")) << child.output.toStdString();
}

// The cases below run only as children of the two above.
TEST(LoginWindowChild, EngineCannotStart)
{
    if (!in_child())
        GTEST_SKIP() << "run by AnEngineThatCannotStartLeavesAWindowThatSaysSo";
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(
        folder.path(), {QStringLiteral("http://127.0.0.1:9"), QStringLiteral("1.5")}));
    reset_session(QStringLiteral("stale=1"));

    rg_DengLuChuangKou login(folder.path());
    login.open();
    ASSERT_TRUE(login.window_exists());
    auto* label = login.window()->findChild<QLabel*>(QStringLiteral("browser_failure_label"));
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, page_wait_ms));
    EXPECT_TRUE(label->text().contains(QStringLiteral("浏览器无法启动")));

    // Without a page the buttons still work and the stored factor survives.
    QTest::mouseClick(button_of(login, "zoom_in_button"), Qt::LeftButton);
    QTest::mouseClick(button_of(login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_TRUE(
        vex_test::read_config_ini(folder.path()).contains(QStringLiteral("MB=1.60000002384186")));
    login.window()->close();
    EXPECT_FALSE(login.window_exists());
    const rg_portal_session& session = rg_portal_session::instance();
    EXPECT_EQ(session.captured_cookie, QString());
    EXPECT_EQ(session.captured_user_agent, QString());
    EXPECT_TRUE(session.session_captured);
}

TEST(LoginWindowChild, ShutdownAfterClose)
{
    if (!in_child())
        GTEST_SKIP() << "run by EngineShutdownAfterACloseEndsCleanly";
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(
        folder.path(), {qEnvironmentVariable("VEXMIRA_LOGIN_TEST_PORTAL"), QStringLiteral("1")}));

    auto login = std::make_unique<rg_DengLuChuangKou>(folder.path());
    login->open();
    QSignalSpy finished(view_of(*login), &rg_browser_view::load_finished);
    ASSERT_TRUE(finished.wait(page_wait_ms));
    // Closed, its window not yet deleted: the engine must still end cleanly.
    login->window()->close();
    login.reset();
    shutdown_browser_engine();
    // The closed window goes now, after the engine.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}
