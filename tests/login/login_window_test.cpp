/*
 * Drives the login window with a real web engine against portals on the loopback, and checks what
 * it captures on closing, what quick fill writes into a page, and how it copes with page dialogs,
 * a broken engine and a keyring that asks. A fixture writes a config.ini into a temporary folder
 * and builds the window object on that folder; the case then opens it and waits for a page.
 * count_captures links the window's capture signal to two file-wide variables, which the cases
 * read after closing, so it has to run before the close. Cases that break or shut down the engine,
 * or need a session bus of their own, run in a child process of the same binary, chosen by a test
 * filter and skipped when run directly.
 */
#include "login/login_window.h"

#include "portal/portal_session.h"
#include "platform/ui/browser_engine.h"
#include "platform/data_protection.h"
#include "platform/origin.h"
#include "platform/http_client.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/login/page_server.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/keyring_waits.h"
#include "tests/support/scripted_secret_service.h"
#include "tests/support/tls_listener.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const QString demo_mobile = QStringLiteral("13800000000");
const QString demo_password = QStringLiteral("demo123");

// The view is looked up by object name each time, since closing and reopening makes a new one. The
// result is null while no window exists, which open_and_wait_for_page turns into a failure.
rg_browser_view* view_of(const rg_DengLuChuangKou& login)
{
    return login.window()
               ? login.window()->findChild<rg_browser_view*>(QStringLiteral("browser_view"))
               : nullptr;
}

// Opens the window and waits for its first page; null when it did not load.
rg_browser_view* open_and_wait_for_page(rg_DengLuChuangKou& login)
{
    login.open();
    rg_browser_view* view = view_of(login);
    if (!view)
        return nullptr;
    // The view exists only after open(), so the spy cannot be made earlier. This counts on the
    // first load ending no sooner than wait() runs the event loop.
    QSignalSpy finished(view, &rg_browser_view::load_finished);
    // The signal's first argument tells whether the load succeeded, so a page that ended in an
    // error gives null here just as a timeout does.
    if (!finished.wait(page_wait_ms) || !finished.takeFirst().at(0).toBool())
        return nullptr;
    return view;
}

// Call it only while the window is open, as the window pointer is used unchecked. A name that
// matches no button gives null.
QPushButton* button_of(const rg_DengLuChuangKou& login, const char* name)
{
    return login.window()->findChild<QPushButton*>(QString::fromLatin1(name));
}

// The id goes into the script unescaped, which is enough for the fixed ids used here; an id with a
// quote in it would end the literal early.
QString input_value(rg_browser_view& view, const QString& id)
{
    return evaluate(view, QStringLiteral("document.getElementById('%1').value").arg(id)).toString();
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    // True only when every byte was accepted. Truncating drops older, longer content, and the
    // QFile closes on return, so the file is complete for whatever reads it next.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// How many captures the window made since it was made or reset_session ran.
int captures_seen = 0;
// What the last capture handed over.
rg_portal_session last_capture;

// The lambda holds no reference to the case: it writes to the file-wide variables, and the
// connection ends with the login object. A new login object therefore needs a new call, which also
// starts the count at 0 again.
void count_captures(rg_DengLuChuangKou& login)
{
    captures_seen = 0;
    QObject::connect(&login, &rg_DengLuChuangKou::session_captured,
                     [](const rg_portal_session& session) {
                         ++captures_seen;
                         last_capture = session;
                     });
}

// Puts the same marker into the cookie and the user agent, so that a field a capture failed to
// replace still shows it afterwards. The origin and the secure cookie keep whatever the last
// capture left in them.
void reset_session(const QString& cookie = {})
{
    rg_portal_session& session = last_capture;
    session.captured_cookie = cookie;
    session.captured_user_agent = cookie;
    captures_seen = 0;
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
        // The settings are on disk before the login object is built on the folder. The window
        // itself is not opened here, so a case can still rewrite the file or plant a marker with
        // reset_session first.
        write_config(QStringLiteral("1"), QStringLiteral("someone"), QStringLiteral("secret"));
        reset_session();
        login = std::make_unique<rg_DengLuChuangKou>(folder.path());
        count_captures(*login);
    }

    // A null zoom leaves "MB" out; user and password are always written.
    void write_config(const QString& zoom, const QString& user, const QString& password)
    {
        vex_test::config_ini values{portal->base_url(), std::nullopt, user, password};
        if (!zoom.isNull())
            values.zoom_factor = zoom;
        // A failed ASSERT leaves only this helper, not the case that called it; the case then goes
        // on with the file as it was.
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), values));
    }

    QString config_text() const { return vex_test::read_config_ini(folder.path()); }

    rg_browser_view* open_and_wait() { return open_and_wait_for_page(*login); }

    // Needs the portal's login page to be showing. The spy is made before the script runs so that
    // it sees the load the click starts. The end of that load is not enough: the case goes on only
    // once the session cookie can be read, since a close before that could capture without it.
    void sign_in_through_page(rg_browser_view& view)
    {
        QSignalSpy finished(&view, &rg_browser_view::load_finished);
        view.run_script(QStringLiteral("document.getElementById('mobile').value = '%1';"
                                       "document.getElementById('passwd').value = '%2';"
                                       "document.getElementById('login').click();")
                            .arg(demo_mobile, demo_password));
        ASSERT_TRUE(finished.wait(page_wait_ms));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return page_cookie_text(view).contains(QStringLiteral("ASSSESSION=")); },
            page_wait_ms));
    }

    // Closes the window as the operator would and runs the event loop until the login object no
    // longer reports one. The login object itself stays and can open a new window.
    void close_window()
    {
        login->window()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !login->window_exists(); }, page_wait_ms));
    }

    // Members go in reverse order, so the window is destroyed first, while its folder and the
    // portal it talks to still exist. Keep login last.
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
    // Equal minimum and maximum sizes are what keep the window from being resized; leaving out the
    // maximize button alone would still let its borders be dragged.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->font().pointSize(), 9);

    struct row {
        const char* name;
        const char* caption;
        QRect geometry;
    };
    // The row of buttons lies just below the view: the view ends at y = 10 + 576 = 586 and the
    // buttons start at 590. The zoom out button ends at x = 741 + 20 = 761, which is also the
    // view's right edge, 9 + 752.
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

// Each row writes one stored factor and opens a new window on it. The null string leaves the key
// out of the file altogether, while abc and -2 are present but unusable; 9 is a number above the
// range and is held at its upper end, 5.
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
        // The page's own pixel ratio shows that the factor reached the engine and not just the
        // view's getter. It equals the factor as long as the screen's own scale is 1.
        EXPECT_NEAR(evaluate(*view, QStringLiteral("window.devicePixelRatio")).toDouble(), r.shown,
                    0.01);
        // Without this the next open() would find the window still open and leave it as it is, so
        // the next row's factor would never be read.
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
    // Read before closing, because the view goes away with its window and could not be asked
    // afterwards.
    const QString user_agent = view->user_agent();
    close_window();

    const rg_portal_session& session = last_capture;
    EXPECT_TRUE(session.captured_cookie.contains(QStringLiteral("ASSSESSION=")))
        << session.captured_cookie.toStdString();
    EXPECT_TRUE(session.captured_cookie.contains(QStringLiteral("lang=")));
    EXPECT_FALSE(user_agent.isEmpty());
    EXPECT_EQ(session.captured_user_agent, user_agent);
    // The origin of the address the cookies were taken for, port and all.
    const QUrl base(portal->base_url());
    // The port is part of the expected origin: the test portal does not listen on the default port
    // of http, so an origin without it would name another server.
    EXPECT_EQ(session.origin, QStringLiteral("http://127.0.0.1:%1").arg(base.port()));
    EXPECT_EQ(captures_seen, 1);
}

// The marker stands for a capture from earlier on. Even with nobody signed in, closing has to
// overwrite it with whatever cookies the page holds at that moment, and to report exactly one
// capture.
TEST_F(LoginWindow, ClosingWithoutSigningInStillReplacesTheCookieText)
{
    reset_session(QStringLiteral("stale=1"));
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    const QString held = page_cookie_text(*view);
    close_window();
    const rg_portal_session& session = last_capture;
    EXPECT_EQ(session.captured_cookie, held);
    EXPECT_NE(session.captured_cookie, QStringLiteral("stale=1"));
    EXPECT_EQ(captures_seen, 1);
}

// Covers three things that survive a close: the zoom factor, which comes back through the file,
// the cookies, which stay in the engine, and the login object, which opens a second window. The
// address is not kept: the new window starts at the home page again.
TEST_F(LoginWindow, ReopeningLoadsAfreshWithTheCookiesTheEngineKept)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    sign_in_through_page(*view);
    QTest::mouseClick(button_of(*login, "zoom_in_button"), Qt::LeftButton);
    close_window();
    // Copied out now, because the second close overwrites last_capture.
    const QString first_cookie = last_capture.captured_cookie;

    rg_browser_view* again = open_and_wait();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->current_url(), portal->base_url() + QStringLiteral("/ass/index/home"));
    EXPECT_EQ(again->zoom_factor(), 1.1f);
    // The user name is known to the page only if the portal recognised the session, so this shows
    // that the new window sent the old cookie without another sign-in.
    EXPECT_EQ(evaluate(*again, QStringLiteral("window.SESSIONUSERNAME")).toString(),
              QStringLiteral("演示操作员"));
    close_window();
    EXPECT_EQ(last_capture.captured_cookie, first_cookie);
}

// The engine's cookies are those of the portal the window opened on: a
// PortalUrl changed meanwhile gets them labelled with their own origin, which
// the desk then refuses to send there.
TEST_F(LoginWindow, ClosingAfterPortalUrlChangedCapturesForTheOriginItOpenedOn)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    sign_in_through_page(*view);
    // The file changes while the window is open, and the capture comes after that. Reading the
    // portal address again at closing would give the new one, so the origin has to come from the
    // address the window opened on.
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {QStringLiteral("http://localhost:1")}));
    close_window();
    EXPECT_EQ(last_capture.origin, url_origin_text(portal->base_url()));
    EXPECT_TRUE(last_capture.captured_cookie.contains(QStringLiteral("ASSSESSION=")));
}

TEST_F(LoginWindow, FillFormFieldKeepsHostileValuesInTheirLiteral)
{
    // Each value tries to leave a script string in its own way: by either kind of quote, a
    // trailing backslash, raw line ends, a closing script tag, a template expression, or U+2028
    // and U+2029, which older JavaScript treats as line ends inside a string. The last one is null
    // and must arrive as an empty string.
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
        // The single-line input loses its line breaks, so the value made of cr, lf and both, with
        // breaks between them, arrives as crlfboth, while the probe element above keeps it
        // unchanged.
        EXPECT_EQ(input_value(*view, QStringLiteral("passwd")),
                  QString(value).remove(QLatin1Char('\r')).remove(QLatin1Char('\n')));
        // Several values assign window.pwned if any part of them runs as script. Once set it would
        // stay set, so the check after each value shows under the trace which one got through.
        EXPECT_EQ(evaluate(*view, QStringLiteral("typeof window.pwned")).toString(),
                  QStringLiteral("undefined"));
    }
    // A hostile id finds no element and runs nothing.
    login->fill_form_field(QStringLiteral("x'); window.pwned = 1; ('"), QStringLiteral("v"));
    EXPECT_EQ(evaluate(*view, QStringLiteral("typeof window.pwned")).toString(),
              QStringLiteral("undefined"));
}

// The window stays open while the file is rewritten for each row, so the click has to read the
// file rather than values remembered from opening. The second row has no user and no password, and
// must empty the inputs that the first one filled.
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
    // Compared after all the clicks: a fill that went through the clipboard would have left the
    // user or the password in it.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("clipboard before"));
}

TEST_F(LoginWindow, QuickFillOnAPageWithoutTheInputsChangesNothing)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    QSignalSpy finished(view, &rg_browser_view::load_finished);
    view->load_url(QStringLiteral("data:text/html,<p id='other'>no form here</p>"));
    ASSERT_TRUE(finished.wait(page_wait_ms));
    // The whole markup is taken before and after the click, so an element or attribute added by
    // the fill would show. The page's address and the window are checked as well, since a click
    // must not navigate or close either.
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
    // The offset puts the window where opening would not place it by itself, so a second open()
    // that positions the window again is noticed. The position is then read back rather than
    // computed, as the window system may have adjusted the move.
    window->move(window->pos() + QPoint(13, 17));
    const QPoint moved = window->pos();

    login->open();
    EXPECT_EQ(login->window(), window);
    EXPECT_EQ(view_of(*login), view);
    EXPECT_EQ(window->pos(), moved);
    // Counts visible top-level windows with the login title, adding 0 or 1 for each; a second
    // window behind the first would make it 2 even though window() still returns the first.
    int login_windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        login_windows += top->isVisible() && top->windowTitle() == QStringLiteral("登录");
    EXPECT_EQ(login_windows, 1);
}

TEST_F(LoginWindow, EscClosesFromTheButtonsButNotFromThePage)
{
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    // Keyboard focus is given only inside the active window, so without activation the focus wait
    // below would run into its timeout.
    login->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(login->window()));

    view->setFocus();
    // The focus may land on a widget the engine puts inside the view, not on the view itself, so
    // the check accepts what lies within it. The key is then sent to that widget, as a real key
    // press would be.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return QApplication::focusWidget() && view->isAncestorOf(QApplication::focusWidget());
        },
        page_wait_ms));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Lets a close that the key might have queued take place before the checks; otherwise the
    // window could still exist merely because its close was pending.
    QCoreApplication::processEvents();
    EXPECT_TRUE(login->window_exists());
    EXPECT_EQ(captures_seen, 0);

    QPushButton* button = button_of(*login, "quick_fill_button");
    button->setFocus();
    // From a button the close and the capture happen within the key press itself, so both are
    // checked without waiting.
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_FALSE(login->window_exists());
    EXPECT_EQ(captures_seen, 1);
}

// Destroying the login object is not the same as closing the window: it emits no capture, so the
// marker and the count of 0 stay. After the reset the object can no longer be asked, so a
// QPointer, which turns null when its widget is deleted, tells that the window went too.
TEST_F(LoginWindow, DestroyingTheOwnerCapturesNothing)
{
    reset_session(QStringLiteral("kept=1"));
    ASSERT_NE(open_and_wait(), nullptr);
    QPointer<QWidget> window = login->window();
    login.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, page_wait_ms));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(last_capture.captured_cookie, QStringLiteral("kept=1"));
    EXPECT_EQ(captures_seen, 0);
}

namespace {

using vex_test::page_server;

// A page that records every lookup by id and every value written into an
// input, so that any script reaching its fields leaves a trace.
const char trap_page[] = R"(<!DOCTYPE html><html><body>
<input id="mobile"><input id="passwd">
<script>
window.calls = 0;
window.seen = '';
const byId = document.getElementById.bind(document);
document.getElementById = function (id) { window.calls++; return byId(id); };
const value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
Object.defineProperty(HTMLInputElement.prototype, 'value', {
  get() { return value.get.call(this); },
  set(v) { window.calls++; window.seen += v; value.set.call(this, v); }
});
</script></body></html>)";

// The link goes into a single-quoted attribute unescaped, so it must hold no such quote. Passing #
// gives a page whose link leads nowhere else. The two inputs carry the ids that quick fill looks
// for.
std::string portal_page(const QString& link)
{
    return "<!DOCTYPE html><html><body><a id='away' href='" + link.toStdString() +
           "'>away</a><input id='mobile'><input id='passwd'></body></html>";
}

// The login window on pages of the test's own servers: a portal and the
// places its pages may lead to.
class PortalPages : public ::testing::Test {
  protected:
    // The engine's cookies outlive a window, and earlier cases on these hosts
    // leave theirs: each case starts with none.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        reset_session();
        // This view is made only to reach the profile whose cookies the login windows use as well;
        // it never loads a page.
        rg_browser_view scratch;
        auto* web = scratch.findChild<QWebEngineView*>(QStringLiteral("web_view"));
        ASSERT_NE(web, nullptr);
        web->page()->profile()->cookieStore()->deleteAllCookies();
        const QUrl hosts[] = {QUrl(QStringLiteral("http://127.0.0.1/")),
                              QUrl(QStringLiteral("http://localhost/")),
                              QUrl(QStringLiteral("http://[::1]/"))};
        // Deleting cookies only asks the engine, which carries it out later. Polling until every
        // host used by these cases has none keeps a late deletion from removing a cookie that the
        // case itself has set.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(std::begin(hosts), std::end(hosts), [&](const QUrl& url) {
                    return scratch.cookie_for(url).text.isEmpty();
                });
            },
            page_wait_ms));
    }

    // Writes the settings and then replaces the login object, so each call starts with a window
    // not yet opened and a count of 0. The user and password written here are the ones the cases
    // look for in the inputs. The certificate file is named only for a portal that needs it.
    void use_portal(const QString& base_url, const QString& ca_file = {})
    {
        vex_test::config_ini values{base_url, std::nullopt, QStringLiteral("op-13800"),
                                    QStringLiteral("pw-secret-7")};
        if (!ca_file.isEmpty())
            values.ca_file = ca_file;
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), values));
        login = std::make_unique<rg_DengLuChuangKou>(folder.path());
        count_captures(*login);
    }

    rg_browser_view* open_and_wait() { return open_and_wait_for_page(*login); }

    // Works on a page made by portal_page, which has the link. The spy is made before the click,
    // and the result is false both on a timeout and when the other page fails to load.
    bool follow_link(rg_browser_view& view)
    {
        QSignalSpy finished(&view, &rg_browser_view::load_finished);
        view.run_script(QStringLiteral("document.getElementById('away').click();"));
        return finished.wait(page_wait_ms) && finished.takeFirst().at(0).toBool();
    }

    // The engine reports the cookies of an answer a little after the page.
    static bool wait_for_cookie(rg_browser_view& view, const QString& url, const QString& pair)
    {
        // The plain and the secure cookies are joined with the usual separator, so the pair is
        // found in whichever of the two it is kept. The match is by substring, so the whole
        // name=value is passed.
        return QTest::qWaitFor(
            [&] {
                const rg_request_cookie cookie = view.cookie_for(QUrl(url));
                return (cookie.text + QStringLiteral("; ") + cookie.secure_text).contains(pair);
            },
            page_wait_ms);
    }

    void close_window()
    {
        login->window()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !login->window_exists(); }, page_wait_ms));
    }

    QTemporaryDir folder;
    std::unique_ptr<rg_DengLuChuangKou> login;
};

struct elsewhere_case {
    const char* name;
    // How the portal's page links to the other place: "localhost" is another
    // host on the same loopback, the other port the same host.
    bool other_host;
};

// Both rounds lead the window from the portal to a page that is not the portal's and then press
// quick fill there. On another host the captured text must be the portal's cookie alone; on
// another port the host is the same, and so are its cookies.
TEST_F(PortalPages, ElsewhereQuickFillRunsNothingAndClosingCapturesThePortalsCookie)
{
    for (const elsewhere_case c : {elsewhere_case{"another host", true},
                                   elsewhere_case{"another port of the host", false}}) {
        SCOPED_TRACE(c.name);
        reset_session(QStringLiteral("stale=1"));
        // The other server starts first because the portal's page needs its port for the link.
        page_server other([](const httplib::Request&, httplib::Response& res) {
            // Same name as the portal's session, HttpOnly: must never replace it.
            res.set_header("Set-Cookie", "ASSSESSION=foreign; Path=/; HttpOnly");
            res.headers.emplace("Set-Cookie", "trap=1; Path=/");
            res.set_content(trap_page, "text/html");
        });
        ASSERT_TRUE(other.started());
        const QString trap_url = (c.other_host ? QStringLiteral("http://localhost:%1/trap")
                                               : QStringLiteral("http://127.0.0.1:%1/trap"))
                                     .arg(other.port());
        page_server portal([&](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "ASSSESSION=portal-own; Path=/; HttpOnly");
            res.set_content(portal_page(trap_url), "text/html");
        });
        ASSERT_TRUE(portal.started());
        use_portal(portal.base_url());

        rg_browser_view* view = open_and_wait();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(follow_link(*view));
        ASSERT_EQ(view->current_url(), trap_url);
        // Waiting until the other page's cookie has reached the engine makes the capture check
        // meaningful: without it the window could close before there was anything foreign to
        // capture.
        ASSERT_TRUE(wait_for_cookie(*view, trap_url, QStringLiteral("trap=1")));

        QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
        // The direct call takes the same way into the page without the button, so the rule has to
        // hold in the filling itself and not only in the click.
        login->fill_form_field(QStringLiteral("passwd"), QStringLiteral("pw-secret-7"));
        // Scripts reach a page in the order they are sent: this one runs after
        // anything the quick fill could have sent.
        EXPECT_EQ(evaluate(*view, QStringLiteral("window.calls")).toInt(), 0);
        EXPECT_EQ(evaluate(*view, QStringLiteral("window.seen")).toString(), QString());
        // input_value looks its element up by id and so raises the page's own call counter. That
        // is why the counter is read before these two checks and not after them.
        EXPECT_EQ(input_value(*view, QStringLiteral("mobile")), QString());
        EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString());

        close_window();
        const rg_portal_session& session = last_capture;
        if (c.other_host) {
            EXPECT_EQ(session.captured_cookie, QStringLiteral("ASSSESSION=portal-own"));
        } else {
            // Cookies do not tell ports apart: the host's own cookies are the
            // portal's, as the engine itself would send them to its home page.
            EXPECT_TRUE(session.captured_cookie.contains(QStringLiteral("trap=1")))
                << session.captured_cookie.toStdString();
        }
        EXPECT_EQ(session.captured_secure_cookie, QString());
        EXPECT_EQ(captures_seen, 1);
        // The login object belongs to the fixture, while both servers end with this round;
        // dropping it here means that no window outlives the servers it was showing.
        login.reset();
    }
}

TEST_F(PortalPages, QuickFillOnThePortalsOwnPageFillsBothInputs)
{
    page_server portal([](const httplib::Request&, httplib::Response& res) {
        res.set_content(portal_page(QStringLiteral("#")), "text/html");
    });
    ASSERT_TRUE(portal.started());
    use_portal(portal.base_url());
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    // The user is expected right after the click, while the password is polled for, because it may
    // have to pass through the keyring code before it can be filled.
    EXPECT_EQ(input_value(*view, QStringLiteral("mobile")), QStringLiteral("op-13800"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return input_value(*view, QStringLiteral("passwd")) == QStringLiteral("pw-secret-7");
        },
        page_wait_ms));
}

TEST_F(PortalPages, Ipv6LiteralPortalIsCapturedAndFilled)
{
    page_server portal(
        [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "ASSSESSION=v6; Path=/; HttpOnly");
            res.set_content(portal_page(QStringLiteral("#")), "text/html");
        },
        "::1");
    // A machine without the ::1 address cannot start this server, which says nothing about the
    // window, so the case is skipped and not failed.
    if (!portal.started())
        GTEST_SKIP() << "no IPv6 loopback here";
    use_portal(portal.base_url());
    rg_browser_view* view = open_and_wait();
    ASSERT_NE(view, nullptr);
    // An IPv6 address stands in square brackets in a URL, and its colons must not be taken for the
    // start of the port. The cookie lookup, the fill and the capture all have to get the same host
    // out of it.
    const QString home = portal.base_url() + QStringLiteral("/ass/index/home");
    ASSERT_TRUE(wait_for_cookie(*view, home, QStringLiteral("ASSSESSION=v6")));

    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_EQ(input_value(*view, QStringLiteral("mobile")), QStringLiteral("op-13800"));

    close_window();
    EXPECT_EQ(last_capture.captured_cookie, QStringLiteral("ASSSESSION=v6"));
}

// The portal's address is http, its page moves to https on the same host.
TEST_F(PortalPages, SecureCookieOfAnHttpsPageIsNotTakenForAnHttpPortal)
{
    const vex_test::test_certificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
    // Sends one cookie marked Secure and one that is not, both on the same host. It is made before
    // the http server, whose redirect needs its address.
    page_server tls(
        [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "S=secret; Path=/; Secure; HttpOnly");
            res.headers.emplace("Set-Cookie", "T=plain; Path=/; HttpOnly");
            res.set_content(portal_page(QStringLiteral("#")), "text/html");
        },
        "127.0.0.1", certificates.path(QStringLiteral("server.pem")),
        certificates.path(QStringLiteral("server.key")));
    ASSERT_TRUE(tls.started());
    std::vector<std::string> cookies_seen;
    std::mutex seen_mutex;
    // Notes the Cookie header of every request, including an empty one. A GET is sent on to the
    // same path under https; other methods are answered here, so the POST at the end of the case
    // stays on http. The inner block releases the lock before the answer is built.
    page_server http([&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            cookies_seen.push_back(req.get_header_value("Cookie"));
        }
        if (req.method == "GET")
            res.set_redirect(tls.base_url().toStdString() + req.path);
        else
            res.set_content("window.SESSIONUSERNAME='';", "text/html");
    });
    ASSERT_TRUE(http.started());

    struct row {
        QString portal;
        QString any_scheme;
        QString https_only;
    };
    // Both rows end on the same https page with the same cookies in the engine; only the
    // configured address differs. With the http address the Secure cookie is left out, and with
    // the https one it is captured, but apart from the plain text.
    const row rows[] = {
        {http.base_url(), QStringLiteral("T=plain"), QString()},
        {tls.base_url(), QStringLiteral("T=plain"), QStringLiteral("S=secret")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.portal.toStdString());
        use_portal(r.portal, certificates.path(QStringLiteral("ca.pem")));
        rg_browser_view* view = open_and_wait();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->current_url().startsWith(tls.base_url()));
        // The Secure cookie must have reached the engine before the close. Otherwise its absence
        // in the first row would prove nothing.
        ASSERT_TRUE(wait_for_cookie(*view, tls.base_url() + QStringLiteral("/"),
                                    QStringLiteral("S=secret")));
        close_window();
        const rg_portal_session& session = last_capture;
        EXPECT_EQ(session.captured_cookie, r.any_scheme);
        EXPECT_EQ(session.captured_secure_cookie, r.https_only);
        login.reset();
    }

    // What the program then sends to the http address carries no Secure cookie.
    use_portal(http.base_url());
    // Set by hand to hold both kinds of cookie, so the client is handed a Secure one together with
    // an http address and has to hold it back itself.
    last_capture.captured_cookie = QStringLiteral("T=plain");
    last_capture.captured_secure_cookie = QStringLiteral("S=secret");
    rg_http_client client;
    client.post_request(
        http.base_url() + QStringLiteral("/ass/index/home"), std::nullopt, {},
        rg_request_cookie(last_capture.captured_cookie, last_capture.captured_secure_cookie), 5000);
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_FALSE(cookies_seen.empty());
    // The login object made just above is never opened, so the last header noted is the one from
    // the client's own POST. The loop after it covers the engine's earlier requests to the http
    // address too.
    EXPECT_EQ(cookies_seen.back(), "T=plain");
    for (const std::string& seen : cookies_seen)
        EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
}

// Each call to ask stores what the page got back. For an alert the entry is added after alert()
// returns, so its presence shows that the page's script has moved on.
const char dialog_page[] = R"(<!DOCTYPE html><html><body><p>dialogs</p>
<script>
window.answers = [];
window.ask = function (kind, text) {
  if (kind === 'alert') { alert(text); window.answers.push('alert done'); }
  if (kind === 'confirm') window.answers.push(confirm(text));
  if (kind === 'prompt') window.answers.push(prompt(text, 'default'));
};
</script></body></html>)";

// Finds the boxes among the application's top-level windows by object name. Hidden ones are passed
// over, since a box that was closed may exist for a while before it is deleted.
QList<QWidget*> page_dialogs()
{
    QList<QWidget*> found;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("page_dialog") && top->isVisible())
            found << top;
    return found;
}

// A question's box runs an event loop of its own, on top of whatever the test
// is waiting in; it is answered from a timer, which fires inside that loop.
class dialog_answerer {
  public:
    // Every 50 ms the timer looks for an open box and hands the first one to the answer function.
    // If that returns false nothing is recorded and the next tick tries again; if true, the box's
    // text is kept and the timer stops, so one object answers one question.
    explicit dialog_answerer(std::function<bool(QWidget*)> answer) : answer_(std::move(answer))
    {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const QList<QWidget*> open = page_dialogs();
            if (open.isEmpty())
                return;
            // The text is copied before the answer is given, because answering may close and
            // delete the box together with its label.
            auto* label = open.first()->findChild<QLabel*>();
            const QString text = label ? label->text() : QString();
            if (answer_(open.first())) {
                seen_ << text;
                timer_.stop();
            }
        });
        timer_.start();
    }
    QStringList seen() const { return seen_; }

  private:
    std::function<bool(QWidget*)> answer_;
    QTimer timer_;
    QStringList seen_;
};

// Clicks the button as the operator would. A box without that button gives false, which makes
// dialog_answerer try again at its next tick rather than record an answer.
bool press(QWidget* dialog, QDialogButtonBox::StandardButton which)
{
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    if (!buttons || !buttons->button(which))
        return false;
    buttons->button(which)->click();
    return true;
}

class PageDialogs : public PortalPages {
  protected:
    void SetUp() override
    {
        PortalPages::SetUp();
        server = std::make_unique<page_server>([](const httplib::Request&, httplib::Response& res) {
            res.set_content(dialog_page, "text/html");
        });
        ASSERT_TRUE(server->started());
        use_portal(server->base_url());
        view = open_and_wait();
        ASSERT_NE(view, nullptr);
    }
    // Members of this class would be destroyed before those of its base, so without this the
    // server would end while the base's login window was still open on its page. The window is
    // dropped first, then the server.
    void TearDown() override
    {
        login.reset();
        server.reset();
    }
    // JSON keeps the kinds of answer apart: a cancelled prompt reads null and not an empty text,
    // and a confirmed question reads true without quotes.
    QString answers()
    {
        return evaluate(*view, QStringLiteral("JSON.stringify(answers)")).toString();
    }

    std::unique_ptr<page_server> server;
    rg_browser_view* view = nullptr;
};

TEST_F(PageDialogs, AnAlertIsABoxOfTheLoginWindowThatThePageDoesNotWaitFor)
{
    view->run_script(QStringLiteral("ask('alert', '<b>bold?</b> ' + location.host)"));
    // The box has not been touched yet, but the entry is already there: the page went on without
    // waiting for the operator.
    ASSERT_EQ(answers(), QStringLiteral("[\"alert done\"]"));
    ASSERT_TRUE(QTest::qWaitFor([] { return page_dialogs().size() == 1; }, page_wait_ms));
    auto* box = qobject_cast<QMessageBox*>(page_dialogs().first());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), login->window());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    // The message carries markup on purpose. Plain text format shows the tags as characters, so a
    // page cannot style or forge parts of the box.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), QStringLiteral("<b>bold?</b> ") + QUrl(server->base_url()).authority());
    EXPECT_EQ(box->windowTitle(), server->base_url());

    // While it is open, more alerts do not pile up boxes.
    view->run_script(QStringLiteral("for (let i = 0; i < 50; ++i) ask('alert', 'again')"));
    // The first alert plus the 50 from the loop make 51 entries, so each call returned to the page
    // at once, although only the first box was ever shown.
    EXPECT_EQ(evaluate(*view, QStringLiteral("answers.length")).toInt(), 51);
    EXPECT_EQ(page_dialogs().size(), 1);
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([] { return page_dialogs().isEmpty(); }, page_wait_ms));
}

TEST_F(PageDialogs, QuestionsAreAnsweredByTheOperator)
{
    struct row {
        const char* kind;
        std::function<bool(QWidget*)> answer;
        const char* expected;
    };
    // Each row names the kind of question, how the box is answered and the page's answers as JSON
    // afterwards. Cancel gives false for a confirm but null for a prompt, as browsers do.
    const row rows[] = {
        {"confirm", [](QWidget* d) { return press(d, QDialogButtonBox::Ok); }, "[true]"},
        {"confirm", [](QWidget* d) { return press(d, QDialogButtonBox::Cancel); }, "[false]"},
        {"prompt",
         [](QWidget* d) {
             d->findChild<QLineEdit*>()->setText(QStringLiteral("typed 中文"));
             return press(d, QDialogButtonBox::Ok);
         },
         "[\"typed 中文\"]"},
        {"prompt", [](QWidget* d) { return press(d, QDialogButtonBox::Cancel); }, "[null]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        // The page stays the same for all rows, so the earlier answers are cleared first. The
        // closing 1 makes the script's result a plain number.
        evaluate(*view, QStringLiteral("answers = []; 1"));
        // The answerer exists before the question is asked: the box holds the event loop once it
        // is open, and only a timer already running can reach it from there.
        dialog_answerer answerer(r.answer);
        view->run_script(QStringLiteral("ask('%1', '<i>sure?</i>')").arg(QLatin1String(r.kind)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !answerer.seen().isEmpty(); }, page_wait_ms));
        EXPECT_EQ(answers(), QString::fromUtf8(r.expected));
        EXPECT_EQ(answerer.seen(), QStringList{QStringLiteral("<i>sure?</i>")});
    }
}

TEST_F(PageDialogs, ClosingTheWindowWithAQuestionOpenDropsItAndCaptures)
{
    // The window is closed from inside the question's own event loop, which is the hard case: the
    // box, the page and the view all go while that loop is still on the stack. Returning true
    // stops the timer, so the close happens once.
    dialog_answerer closer([this](QWidget*) {
        login->window()->close();
        return true;
    });
    view->run_script(QStringLiteral("ask('confirm', 'stay?')"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !login->window_exists(); }, page_wait_ms));
    EXPECT_EQ(captures_seen, 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return page_dialogs().isEmpty(); }, page_wait_ms));
    // A fresh window works as before.
    view = open_and_wait();
    // The old pointer went with the closed window, so the fixture's view has to be replaced before
    // answers() uses it. The new page starts with an empty list.
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(answers(), QStringLiteral("[]"));
}

// The exit code stays -1 when the child did not end in time or crashed, so only a normal end can
// give 0.
struct child_result {
    int exit_code = -1;
    QByteArray output;
};

// One case of this binary in a process of its own, with `env` added.
child_result run_child_case(const char* filter, const QProcessEnvironment& env)
{
    QProcess child;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    // The caller's variables are laid over the system's, and the two below are set last, so no
    // caller can undo them. The platform needs no display, and the marker lets the child cases run
    // instead of skipping.
    all.insert(env);
    all.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    all.insert(QStringLiteral("VEXMIRA_LOGIN_TEST_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(all);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The child is this same program with a filter that selects a single case. Error output is
    // merged into standard output, so the diagnostic lines can be searched together with the test
    // report.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(filter)});
    child_result result;
    if (child.waitForFinished(page_wait_ms * 2) && child.exitStatus() == QProcess::NormalExit)
        result.exit_code = child.exitCode();
    result.output = child.readAll();
    return result;
}

// Any value counts, as long as it is not empty. The child cases call this first, so a plain run of
// the whole binary skips them.
bool in_child()
{
    return !qEnvironmentVariableIsEmpty("VEXMIRA_LOGIN_TEST_CHILD");
}

} // namespace

TEST_F(LoginWindow, AnEngineThatCannotStartLeavesAWindowThatSaysSo)
{
    const QString crashing = folder.filePath(QStringLiteral("crashing-helper"));
    ASSERT_TRUE(write_file(crashing, "#!/bin/sh\nkill -SEGV $$\n"));
    // A file written by write_file is not executable, and the engine could then not start the
    // script at all; the added right lets it start and die by a signal.
    QFile::setPermissions(crashing, QFile::permissions(crashing) | QFileDevice::ExeOwner);
    // Three ways to fail: a path where nothing exists, a program that ends at once with an error
    // code, and a script that kills itself. Only the first is noticed before a process runs, hence
    // the different diagnostic lines expected below.
    const QString helpers[] = {folder.filePath(QStringLiteral("no-such-helper")),
                               QStringLiteral("/bin/false"), crashing};
    for (const QString& helper : helpers) {
        SCOPED_TRACE(helper.toStdString());
        QProcessEnvironment env;
        env.insert(QStringLiteral("QTWEBENGINEPROCESS_PATH"), helper);
        // Switches the program's own log categories on in the child, as the reason for the failure
        // is looked for in its output.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vexmira.*=true"));
        const child_result child = run_child_case("LoginWindowChild.EngineCannotStart", env);
        EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
        // The exit code alone is not enough: a filter that matches no case, or a case that skips
        // itself, also ends with 0. The report has to say that one test really passed.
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
    // The child has no portal of its own and uses the one this fixture started, whose address it
    // gets through the environment.
    env.insert(QStringLiteral("VEXMIRA_LOGIN_TEST_PORTAL"), portal->base_url());
    const child_result child = run_child_case("LoginWindowChild.ShutdownAfterClose", env);
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    // Qt prints this phrase when a web profile is released before its pages. Its absence shows
    // that the pages were gone when the engine ended.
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

    count_captures(login);
    login.open();
    ASSERT_TRUE(login.window_exists());
    // The label is looked for at once but awaited only for its visibility, because the failure is
    // known no sooner than the engine has tried to start.
    auto* label = login.window()->findChild<QLabel*>(QStringLiteral("browser_failure_label"));
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, page_wait_ms));
    EXPECT_TRUE(label->text().contains(QStringLiteral("浏览器无法启动")));

    // Without a page the buttons still work and the stored factor survives.
    QTest::mouseClick(button_of(login, "zoom_in_button"), Qt::LeftButton);
    QTest::mouseClick(button_of(login, "quick_fill_button"), Qt::LeftButton);
    // The step is taken from the stored factor and not from 1: 1.5 + 0.1 is 1.6, whose nearest
    // float is written as 1.60000002384186. A window without a page that fell back to 1 would have
    // stored 1.1 here and lost the operator's setting.
    EXPECT_TRUE(
        vex_test::read_config_ini(folder.path()).contains(QStringLiteral("MB=1.60000002384186")));
    login.window()->close();
    EXPECT_FALSE(login.window_exists());
    const rg_portal_session& session = last_capture;
    // The marker is replaced by empty values: with no engine there are no cookies and no user
    // agent, but the close still reports one capture.
    EXPECT_EQ(session.captured_cookie, QString());
    EXPECT_EQ(session.captured_user_agent, QString());
    EXPECT_EQ(captures_seen, 1);
}

TEST_F(LoginWindow, EngineShutdownAfterACloseDuringAQuestionEndsCleanly)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("VEXMIRA_LOGIN_TEST_PORTAL"), portal->base_url());
    const child_result child =
        run_child_case("LoginWindowChild.ShutdownAfterCloseDuringAQuestion", env);
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    EXPECT_FALSE(child.output.contains("still not deleted")) << child.output.toStdString();
}

// Destroys the login object from inside the confirm box's event loop, then ends the engine. The
// order matters: the engine may be shut down only after the owner is gone, which the wait on the
// pointer makes sure of.
TEST(LoginWindowChild, ShutdownAfterCloseDuringAQuestion)
{
    if (!in_child())
        GTEST_SKIP() << "run by EngineShutdownAfterACloseDuringAQuestionEndsCleanly";
    QTemporaryDir folder;
    ASSERT_TRUE(
        write_file(folder.filePath(QStringLiteral("config.ini")),
                   (QStringLiteral("[程序配置]\nPortalUrl=") +
                    qEnvironmentVariable("VEXMIRA_LOGIN_TEST_PORTAL") + QStringLiteral("\nMB=1\n"))
                       .toUtf8()));
    auto login = std::make_unique<rg_DengLuChuangKou>(folder.path());
    count_captures(*login);
    login->open();
    rg_browser_view* view = view_of(*login);
    QSignalSpy finished(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(finished.wait(page_wait_ms));
    // The owner goes while the page's question is open; the engine ends after.
    dialog_answerer closer([&](QWidget*) {
        login.reset();
        return true;
    });
    view->run_script(QStringLiteral("window.answer = confirm('still there?')"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !login; }, page_wait_ms));
    shutdown_browser_engine();
    // An object given to deleteLater is normally deleted when control returns to an event loop,
    // which this case does not do again. Sending those events by hand makes the deletions happen
    // inside the case, where a crash would fail it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The simple counterpart of the case with an open question: the window is closed and its owner
// dropped without running the event loop in between, so the deferred deletion of the window is
// still pending when the engine ends.
TEST(LoginWindowChild, ShutdownAfterClose)
{
    if (!in_child())
        GTEST_SKIP() << "run by EngineShutdownAfterACloseEndsCleanly";
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(
        folder.path(), {qEnvironmentVariable("VEXMIRA_LOGIN_TEST_PORTAL"), QStringLiteral("1")}));

    auto login = std::make_unique<rg_DengLuChuangKou>(folder.path());

    count_captures(*login);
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

// The keyring asks the operator (make the default keyring, unlock it): the
// quick fill goes on, the window keeps working, and the password follows the
// answer. A scripted Secret Service on a bus of the case's own stands in for
// the desktop's; GLib keeps one session bus per process, so the window runs
// in a child process of this binary.
namespace {

using vex_test::scripted_secret_service;

// One scripted behaviour of the keyring and the child case that meets it. The calls listed are
// those the service must have received by the time the child has ended.
struct keyring_case {
    const char* child; // the case of KeyringChild below
    scripted_secret_service::options service;
    QStringList calls_seen;
};

// GoogleTest finds this by the type's namespace, so it has to stay beside keyring_case. It makes a
// failing parameter show the case's name instead of its raw bytes.
void PrintTo(const keyring_case& c, std::ostream* os)
{
    *os << c.child;
}

scripted_secret_service::options keyring(const char* state, const char* prompt, int delay_ms)
{
    scripted_secret_service::options how;
    how.keyring = QString::fromLatin1(state);
    how.prompt = QString::fromLatin1(prompt);
    how.prompt_delay_ms = delay_ms;
    return how;
}

scripted_secret_service::options no_keyring()
{
    scripted_secret_service::options how;
    how.no_service = true;
    return how;
}

class KeyringPrompts : public ::testing::TestWithParam<keyring_case> {};

TEST_P(KeyringPrompts, QuickFillFollowsTheAnswerWithTheWindowWorking)
{
    const keyring_case& c = GetParam();
    // The service outlives the child, which reaches it through the bus address in the environment
    // passed on. Its list of calls is read only after the child has ended and is therefore
    // complete.
    scripted_secret_service service(c.service);
    ASSERT_TRUE(service.started()) << service.error().toStdString();
    const vex_test::child_case_result child =
        vex_test::run_child_case(QStringLiteral("KeyringChild.") + QString::fromLatin1(c.child),
                                 service.environment(), page_wait_ms * 2);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
    const QStringList calls = service.calls();
    // Other calls may be in the list, and their order is not checked. For the case without a
    // service the expected list is empty and the child's own result decides.
    for (const QString& call : c.calls_seen)
        EXPECT_TRUE(calls.contains(call))
            << call.toStdString() << " in " << calls.join(u',').toStdString();
}

// The two 4 second delays are longer than the 3 seconds after which a silent keyring counts as
// failed, so they show that a prompt is waited for. The case of the locked keyring starts
// unlocked, because the child first seals a password with it and then locks it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyringPrompts,
    ::testing::Values(keyring_case{"PlainPasswordIsFilledAtOnceAndSealedWhenTheKeyringIsMade",
                                   keyring("none", "accept", 4000),
                                   {"Prompt create", "Completed create accepted"}},
                      keyring_case{"ProtectedPasswordIsFilledOnceTheKeyringIsUnlocked",
                                   keyring("unlocked", "accept", 4000),
                                   {"Prompt unlock", "Completed unlock accepted"}},
                      keyring_case{"ADismissedPromptChangesNothingInTheFile",
                                   keyring("none", "dismiss", 1500),
                                   {"Prompt create", "Completed create dismissed"}},
                      keyring_case{"WithoutAKeyringThePlainValueStays", no_keyring(), {}}));

// Holds a space and characters outside ASCII, so the file, the keyring and the page all have to
// carry UTF-8 through unchanged.
constexpr char plain_password[] = "pw-plain 密码 1";

// A portal page with the two inputs, a config.ini that points at it, and
// the login window open on it.
// The keyring's warning lines while it lives, and those of the password's
// owner, switched on for the case: what the program does when the keyring
// cannot help leaves only such a line.
class keyring_warnings {
  public:
    keyring_warnings()
    {
        QLoggingCategory::setFilterRules(
            QStringLiteral("vexmira.keyring.warning=true\nvexmira.config.warning=true"));
        // The former handler is kept so that the destructor can put it back. From here on the
        // messages go to keep(), which passes none of them on: lines of other categories are
        // dropped while this object lives.
        previous_ = qInstallMessageHandler(&keyring_warnings::keep);
    }
    // The handler goes back first, so nothing is added any more by the time the kept lines are
    // cleared. They are static, and without the clearing a later object would count the lines of
    // an earlier one.
    ~keyring_warnings()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        lines().clear();
    }
    // A copy would put the old handler back when it was destroyed, while the first object still
    // counted on its own.
    keyring_warnings(const keyring_warnings&) = delete;
    keyring_warnings& operator=(const keyring_warnings&) = delete;

    bool seen(const QString& part) const { return count(part) > 0; }
    // Messages can arrive from the keyring operation's thread while the case polls here, so the
    // list is read under the same lock that keep() takes to add to it.
    qsizetype count(const QString& part) const
    {
        const std::lock_guard lock(mutex());
        return std::count_if(lines().cbegin(), lines().cend(),
                             [&](const QString& line) { return line.contains(part); });
    }

  private:
    // Qt takes a plain function as handler, with no object to go with it; that is why this and the
    // data it writes to are static.
    static void keep(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        if (context.category && (qstrcmp(context.category, "vexmira.keyring") == 0 ||
                                 qstrcmp(context.category, "vexmira.config") == 0)) {
            const std::lock_guard lock(mutex());
            lines().append(message);
        }
    }
    static QStringList& lines()
    {
        static QStringList kept;
        return kept;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }

    QtMessageHandler previous_ = nullptr;
};

class KeyringChild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the body of the case from running, so a plain run of the
        // binary never meets the desktop's own keyring.
        if (!vex_test::in_child_case())
            GTEST_SKIP() << "run by KeyringPrompts";
        ASSERT_TRUE(folder.isValid());
        server = std::make_unique<page_server>([](const httplib::Request&, httplib::Response& res) {
            res.set_content(portal_page(QStringLiteral("#")), "text/html");
        });
        ASSERT_TRUE(server->started());
    }

    // Needs the server from SetUp. The file is written by hand so that the password stands in it
    // exactly as given, plain or sealed; it must hold no line break, as the next line would then
    // be read as another entry. The last wait takes any end of the load, good or bad.
    void open_with_password(const QString& password)
    {
        const QString text = QStringLiteral("[程序配置]\nPortalUrl=") + server->base_url() +
                             QStringLiteral("\nMB=1\n[用户配置]\nuser=op\nPassword=") + password +
                             QStringLiteral("\n");
        ASSERT_TRUE(write_file(config_path(), text.toUtf8()));
        login = std::make_unique<rg_DengLuChuangKou>(folder.path());
        count_captures(*login);
        login->open();
        view = view_of(*login);
        ASSERT_NE(view, nullptr);
        QSignalSpy finished(view, &rg_browser_view::load_finished);
        ASSERT_TRUE(finished.wait(page_wait_ms));
    }

    QString config_path() const { return folder.filePath(QStringLiteral("config.ini")); }
    QByteArray config_bytes() const
    {
        QFile file(config_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Takes what follows the key, which with its equals sign is 9 characters long, up to the end
    // of that line: from user=op, Password=abc on two lines it returns abc. Without the key the
    // result is null.
    QString stored_password() const
    {
        const QString text = QString::fromUtf8(config_bytes());
        const qsizetype at = text.indexOf(QStringLiteral("Password="));
        return at < 0 ? QString() : text.mid(at + 9).section(u'\n', 0, 0);
    }

    // While the keyring asks, the window answers its buttons.
    void expect_window_working()
    {
        // A blocked window would not handle the click, and the factor would stay as it was. The
        // click also stores the new factor, so a case that compares the whole file before and
        // after must not call this.
        const float before = view->zoom_factor();
        QTest::mouseClick(button_of(*login, "zoom_in_button"), Qt::LeftButton);
        EXPECT_GT(view->zoom_factor(), before);
    }

    QTemporaryDir folder;
    std::unique_ptr<page_server> server;
    std::unique_ptr<rg_DengLuChuangKou> login;
    rg_browser_view* view = nullptr;
};

TEST_F(KeyringChild, PlainPasswordIsFilledAtOnceAndSealedWhenTheKeyringIsMade)
{
    open_with_password(QString::fromUtf8(plain_password));
    QElapsedTimer clock;
    // Started before the click, so the time measured covers the whole of the prompt's delay and
    // cannot come out shorter than it.
    clock.start();
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    // Filled before the keyring answered: the file still holds the plain value.
    EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString::fromUtf8(plain_password));
    expect_window_working();
    // The zoom click has just written to the same file, and the password in it must still be the
    // plain one: it is replaced only when a sealed value is ready.
    EXPECT_EQ(stored_password(), QString::fromUtf8(plain_password));

    ASSERT_TRUE(QTest::qWaitFor([&] { return rg_data_protection::is_protected(stored_password()); },
                                page_wait_ms));
    // The prompt's answer, 4 s after it showed, beyond the 3 s of a silent keyring.
    EXPECT_GE(clock.elapsed(), 4000);
    // Opening the sealed value again shows that the password was kept and not merely overwritten;
    // the check after it shows that no plain copy is left elsewhere in the file.
    EXPECT_EQ(vex_test::unprotect_and_wait(rg_data_protection(), stored_password()),
              QString::fromUtf8(plain_password));
    EXPECT_FALSE(config_bytes().contains(QByteArray(plain_password)));
}

TEST_F(KeyringChild, ProtectedPasswordIsFilledOnceTheKeyringIsUnlocked)
{
    // The password has to be sealed while the keyring is still unlocked. Locking it afterwards,
    // over the bus, is what forces the window to ask before it can read the value.
    const std::optional<QString> sealed =
        vex_test::protect_and_wait(rg_data_protection(), QString::fromUtf8(plain_password));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(
        scripted_secret_service::lock_keyring_on(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")));
    open_with_password(*sealed);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_EQ(input_value(*view, QStringLiteral("mobile")), QStringLiteral("op"));
    // The click did not wait for the unlock: nothing is filled yet.
    EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString());
    expect_window_working();
    // A second press while the keyring asks opens no second question.
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return input_value(*view, QStringLiteral("passwd")) ==
                   QString::fromUtf8(plain_password);
        },
        page_wait_ms));
    EXPECT_GE(clock.elapsed(), 4000);
    // Reading a sealed password leaves it as it is in the file; sealing it anew could well have
    // given a different text.
    EXPECT_EQ(stored_password(), *sealed);
}

TEST_F(KeyringChild, ADismissedPromptChangesNothingInTheFile)
{
    open_with_password(QString::fromUtf8(plain_password));
    // The whole file is compared, not just the password, so a dismissed prompt may not touch any
    // other entry either.
    const QByteArray before = config_bytes();
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString::fromUtf8(plain_password));
    // Dismissed 1.5 s after it showed.
    ASSERT_TRUE(vex_test::wait_for_service_call(QStringLiteral("Completed create dismissed"),
                                                page_wait_ms));
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString::fromUtf8(plain_password));
}

// The password stays plain, and the window hears of it once, however often
// quick fill finds it so.
TEST_F(KeyringChild, WithoutAKeyringThePlainValueStays)
{
    // Made before the window, so the categories are already switched on and the lines collected
    // when the first click meets the missing service.
    const keyring_warnings warnings;
    open_with_password(QString::fromUtf8(plain_password));
    QSignalSpy told(login.get(), &rg_DengLuChuangKou::password_stays_plain);
    const QByteArray before = config_bytes();
    QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
    EXPECT_EQ(input_value(*view, QStringLiteral("passwd")), QString::fromUtf8(plain_password));
    ASSERT_TRUE(QTest::qWaitFor([&] { return warnings.seen("no Secret Service"); }, page_wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return told.size() == 1; }, page_wait_ms));
    // The signal names the file that holds the plain password, so a listener can tell the operator
    // where it is.
    EXPECT_EQ(told.at(0).at(0).toString(), config_path());
    EXPECT_EQ(config_bytes(), before);
    // The first click has left one such line, so the two rounds wait for a count of 2 and then 3.
    // Waiting after each click makes sure that every one of them really asked, which gives the
    // check below its weight: three answers, but one signal.
    for (int again = 0; again < 2; ++again) {
        QTest::mouseClick(button_of(*login, "quick_fill_button"), Qt::LeftButton);
        // The window has the keyring's answer once its owner's line is there
        // once more; the keyring's own line comes from the operation's thread,
        // before the answer reaches the window, and a click made before that
        // asks nothing.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return warnings.count("it cannot be protected") == again + 2; }, page_wait_ms));
    }
    EXPECT_EQ(told.size(), 1);
}

} // namespace
