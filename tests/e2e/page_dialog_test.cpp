// The login window's page keeps alerting and asking while the main window
// runs a search: the run's pacing holds and every box stays the login window's.
#include "app/main_window.h"
#include "tests/support/captured_session.h"
#include "platform/ui/browser_engine.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

constexpr int pause_ms = 700;

// Alerts every 150 ms from the start; once started, asks every 400 ms for
// 1.5 s, well inside the run. The operator answers each question "no".
const QByteArray nagging_page = R"(<!DOCTYPE html><html><body><p>portal</p>
<script>
window.alerts = 0;
window.answers = [];
setInterval(() => { alert('tick ' + (++window.alerts)); }, 150);
window.start = function () {
  const asking = setInterval(() => { window.answers.push(confirm('leave?')); }, 400);
  setTimeout(() => clearInterval(asking), 1500);
};
</script></body></html>)";

QList<QWidget*> page_dialogs()
{
    QList<QWidget*> found;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("page_dialog") && top->isVisible())
            found << top;
    return found;
}

} // namespace

TEST(PageDialogsDuringARun, PacingHoldsAndTheBoxesAreTheLoginWindows)
{
    scripted_server portal;
    portal.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/outerOrder/load-process")
            return scripted_response::reply(
                200, "{\"total\":\"1\",\"records\":\"2\",\"page\":\"1\",\"rows\":[]}");
        return scripted_response::reply(200, nagging_page, {"Content-Type: text/html"});
    });
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.url(QString())}));

    // A box that held the run (or the test) would be closed after a while, so that the
    // gaps below tell of it instead of the test hanging.
    QTimer unblock;
    QObject::connect(&unblock, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    unblock.start(4000);

    rg_my_main_window window(folder.path());
    vex_test::desk_run(window.desk).pause_ms = pause_ms;
    ASSERT_TRUE(window.create_window());
    window.login_button->click();
    auto* view =
        window.login_window.window()->findChild<rg_browser_view*>(QStringLiteral("browser_view"));
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([] { return !page_dialogs().isEmpty(); }, page_wait_ms));

    // 2024/1 in 7-day periods: five queries, four pauses.
    window.start_year_list->setCurrentText(QStringLiteral("2024"));
    window.start_month_list->setCurrentText(QStringLiteral("1"));
    window.end_year_list->setCurrentText(QStringLiteral("2024"));
    window.end_month_list->setCurrentText(QStringLiteral("1"));
    window.period_days_list->setCurrentText(QStringLiteral("7"));
    const int before = portal.request_count();
    const int alerts_before = evaluate(*view, QStringLiteral("window.alerts")).toInt();
    // Runs in the page once the run's first wait lets events through.
    view->run_script(QStringLiteral("start()"));
    // The operator says "no" to each question, a few looks after it opened;
    // the run goes on meanwhile.
    int questions_open_during_the_run = 0;
    QTimer operator_looks;
    QObject::connect(&operator_looks, &QTimer::timeout, [&] {
        for (QWidget* box : page_dialogs()) {
            auto* question = qobject_cast<QDialog*>(box);
            if (!question || qobject_cast<QMessageBox*>(box))
                continue;
            if (!box->property("seen").toBool()) {
                box->setProperty("seen", true);
                questions_open_during_the_run += vex_test::desk_run(window.desk).running();
                continue;
            }
            question->reject();
        }
    });
    operator_looks.start(50);
    // The page names nobody; the run is what this case watches.
    vex_test::desk_sign_in(window.desk);
    window.run_search();
    ASSERT_TRUE(wait_for_run_end(window));
    operator_looks.stop();
    EXPECT_GT(questions_open_during_the_run, 0);

    std::vector<std::chrono::steady_clock::time_point> queries;
    for (const scripted_request& r : portal.requests())
        if (r.index >= before && r.target == "/ass/outerOrder/load-process")
            queries.push_back(r.received_at);
    ASSERT_EQ(queries.size(), 5u);
    for (size_t i = 1; i < queries.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(queries[i] - queries[i - 1]);
        EXPECT_GE(gap.count(), pause_ms);
    }
    EXPECT_EQ(window.order_count_label->label_text(), QStringLiteral("工单数：10"));
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索结束"));

    // The page went on alerting through the run; nobody closed the one box,
    // and the operator answered the questions "no".
    EXPECT_GT(evaluate(*view, QStringLiteral("window.alerts")).toInt(), alerts_before + 5);
    const QList<QWidget*> boxes = page_dialogs();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_NE(qobject_cast<QMessageBox*>(boxes.first()), nullptr);
    EXPECT_EQ(boxes.first()->parentWidget(), window.login_window.window());
    EXPECT_EQ(boxes.first()->windowModality(), Qt::NonModal);
    EXPECT_EQ(evaluate(*view, QStringLiteral("JSON.stringify(answers)")).toString(),
              QStringLiteral("[false,false,false]"));
    EXPECT_FALSE(QApplication::activeModalWidget());
}
