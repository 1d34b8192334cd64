// The fault matrix: one faulty portal answer in the middle of a real run in
// the real main window, over real sockets.
#include "app/main_window.h"
#include "tests/support/captured_session.h"
#include "platform/http_client.h"
#include "search/tallies.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/config_ini.h"
#include "tests/support/large_answers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

using vex_test::refused_port;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

const QByteArray portal_cookie = "ASSSESSION=fault-matrix-secret";
const QByteArray order_path = "/ass/outerOrder/load-process";
const QByteArray loop_path = "/loop";
const QByteArray home_path = "/ass/index/home";
const QByteArray signed_in_page = "<script>window.SESSIONUSERNAME='故障矩阵';</script>";
constexpr int many_requests = -1;

QByteArray records(const QByteArray& value)
{
    return "{\"total\":\"1\",\"records\":\"" + value + "\",\"page\":\"1\",\"rows\":[]}";
}

// 2024/2 with p = 7: four periods, told apart by the start date in the body.
struct period_case {
    const char* start_value;
    const char* text;
    int normal_count;
};
const period_case periods[] = {
    {"startTimefilterTypeSeparatorlike=2024-02-01", "2024年2月1日 - 2024年2月8日", 3},
    {"startTimefilterTypeSeparatorlike=2024-02-08", "2024年2月8日 - 2024年2月15日", 7},
    {"startTimefilterTypeSeparatorlike=2024-02-15", "2024年2月15日 - 2024年2月22日", 5},
    {"startTimefilterTypeSeparatorlike=2024-02-22", "2024年2月22日 - 2024年2月29日", 11},
};
constexpr int faulty_period = 1;
constexpr std::int32_t normal_total_without_faulty = 3 + 5 + 11;
constexpr std::int32_t normal_run_total = normal_total_without_faulty + 7;

QString count_line(int period, std::int32_t count)
{
    return ::count_line(QString::fromUtf8(periods[period].text), count);
}

QString failure_line(int period, int status)
{
    return ::failure_line(status, QString::fromUtf8(periods[period].text));
}

// What a row's answer may point at besides the portal itself.
struct fault_places {
    const scripted_server& elsewhere; // reached as another host, answering records 4
    quint16 closed_port;
};

constexpr std::optional<std::int32_t> failed = std::nullopt;

struct fault_row {
    const char* name;
    // Given to every request of the faulty period, retries included, and to
    // every request for loop_path.
    std::function<scripted_response(const fault_places&)> answer;
    int status;                        // of the faulty period, as its failure line shows it
    std::optional<std::int32_t> count; // set: a count line; failed: a failure line
    std::int32_t total;                // "工单数：" after the run
    // Requests of the faulty period, libcurl's own retry and redirects
    // included; many_requests: more than ten.
    int asked = 1;
    bool answered_elsewhere = false;
    // A page instead of JSON: the portal is asked after the run who is signed in.
    bool session_checked = false;
};

bool waits_out_the_limit(const char* row)
{
    for (const char* name : {"time_out_before_the_status_line",
                             "body_still_arriving_after_the_time_limit", "endless_redirect_loop"})
        if (std::string_view(name) == row)
            return true;
    return false;
}

// The reason that follows a failed row's failure line: what the transfer
// says where it says something, else what the status does.
rg_failure_kind told_reason(const char* row, int status)
{
    const std::pair<const char*, rg_failure_kind> reasons[] = {
        {"reset_before_the_status_line", rg_failure_kind::dropped},
        {"time_out_before_the_status_line", rg_failure_kind::timed_out},
        {"endless_redirect_loop", rg_failure_kind::timed_out},
        {"fifty_megabyte_body", rg_failure_kind::over_size},
        {"gzip_inflating_to_a_gigabyte", rg_failure_kind::over_size},
        {"redirect_to_a_closed_port", rg_failure_kind::connection_refused},
    };
    for (const auto& [name, reason] : reasons)
        if (std::string_view(name) == row)
            return reason;
    if (status >= 500)
        return rg_failure_kind::portal_error;
    return status == 200 ? rg_failure_kind::no_count : rg_failure_kind::none;
}

void PrintTo(const fault_row& row, std::ostream* out)
{
    *out << row.name;
}

// Announces the whole body, sends `sent` bytes of it, then the rest one byte
// every half second, well past the query's 10 s limit.
scripted_response trickle_past_limit(const QByteArray& body, qsizetype sent)
{
    return scripted_response()
        .send(vex_test::http_head(200, body.size()) + body.left(sent))
        .trickle(body.mid(sent), 1, 500);
}

// A chunked answer whose first chunk announces `size` before `body`.
scripted_response chunked_with_size(const QByteArray& size, const QByteArray& body)
{
    return scripted_response().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                                    "\r\n" + body + "\r\n0\r\n\r\n");
}

QByteArray fifty_megabyte_answer()
{
    const QByteArray head = "{\"total\":\"1\",\"records\":\"17\",\"page\":\"1\",\"rows\":[\"";
    const QByteArray tail = "\"]}";
    return head + QByteArray(50 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
}

const fault_row rows[] = {
    // libcurl asks once more on a new connection when a reused one dies
    // before answering; the program itself asks once.
    {"reset_before_the_status_line", [](auto&) { return scripted_response::close_before_status(); },
     0, failed, normal_total_without_faulty, 2},
    {"reset_in_the_body_after_records",
     [](auto&) {
         const QByteArray body = records("13");
         return scripted_response::close_mid_body(200, body, body.indexOf("\"page\""));
     },
     200, 13, normal_total_without_faulty + 13},
    {"reset_in_the_body_before_records",
     [](auto&) {
         const QByteArray body = records("13");
         return scripted_response::close_mid_body(200, body, body.indexOf("cords"));
     },
     200, failed, normal_total_without_faulty},
    {"time_out_before_the_status_line",
     [](auto&) { return scripted_response::stall_before_status(); }, 0, failed,
     normal_total_without_faulty},
    {"body_still_arriving_after_the_time_limit",
     [](auto&) {
         const QByteArray body = "{\"total\":\"1\",\"records\":\"21\",\"page\":\"1\",\"rows\":[" +
                                 QByteArray(40, ' ') + "]}";
         return trickle_past_limit(body, body.indexOf("\"rows\""));
     },
     200, 21, normal_total_without_faulty + 21},
    {"bad_gateway", [](auto&) { return scripted_response::reply(502, "<html>Bad Gateway</html>"); },
     502, failed, normal_total_without_faulty},
    {"server_error_with_a_json_body",
     [](auto&) {
         return scripted_response::reply(500, records("9"), {"Content-Type: application/json"});
     },
     500, failed, normal_total_without_faulty},
    {"html_page_with_200",
     [](auto&) {
         return scripted_response::reply(
             200, "<!DOCTYPE html><html><body><p>系统维护中 records: 12</p></body></html>",
             {"Content-Type: text/html; charset=utf-8"});
     },
     200, failed, normal_total_without_faulty, 1, false, true},
    {"empty_200", [](auto&) { return scripted_response::reply(200); }, 200, failed,
     normal_total_without_faulty},
    {"json_without_records",
     [](auto&) {
         return scripted_response::reply(200, "{\"total\":\"1\",\"page\":\"1\",\"rows\":[]}");
     },
     200, failed, normal_total_without_faulty},
    {"json_top_level_array",
     [](auto&) { return scripted_response::reply(200, "[" + records("13") + "]"); }, 200, failed,
     normal_total_without_faulty},
    {"json_cut_off_after_records",
     [](auto&) { return scripted_response::reply(200, "{\"records\":\"13\""); }, 200, 13,
     normal_total_without_faulty + 13},
    {"negative_records", [](auto&) { return scripted_response::reply(200, records("-5")); }, 200,
     failed, normal_total_without_faulty},
    // 3 + 2147483647 stops at 2147483647, and so do + 5 + 11.
    {"huge_records", [](auto&) { return scripted_response::reply(200, records("99999999999")); },
     200, 2147483647, 2147483647},
    {"zero_byte_after_the_json",
     [](auto&) {
         return scripted_response::reply(200, QByteArray("{\"records\":\"7\"}\0garbage", 23));
     },
     200, 7, normal_total_without_faulty + 7},
    // Read past the zero byte, the later member would count 3.
    {"zero_byte_inside_the_member_name",
     [](auto&) {
         return scripted_response::reply(200,
                                         QByteArray("{\"rec\0ords\":\"7\",\"records\":\"3\"}", 30));
     },
     200, failed, normal_total_without_faulty},
    {"invalid_utf8_around_the_value",
     [](auto&) {
         return scripted_response::reply(200, "{\"total\":\"\xff\xfe\",\"records\":\"8\xc3\","
                                              "\"page\":\"\x80\xc0\xaf\",\"rows\":[]}");
     },
     200, 8, normal_total_without_faulty + 8},
    {"fifty_megabyte_body",
     [](auto&) {
         static const QByteArray body = fifty_megabyte_answer();
         return scripted_response::reply(200, body);
     },
     200, failed, normal_total_without_faulty},
    // Its "records" is read from the first bytes, yet the answer is over the bound.
    {"gzip_inflating_to_a_gigabyte",
     [](auto&) {
         static const QByteArray body = vex_test::gzip_of_repeated_fill(
             "{\"total\":\"1\",\"records\":\"17\",\"page\":\"1\",\"rows\":[\"", qint64(1) << 30,
             'x', "\"]}");
         return scripted_response::reply(200, body, {"Content-Encoding: gzip"});
     },
     200, failed, normal_total_without_faulty},
    // No count limit under a time limit: the chain ends at the limit, and the
    // status is that of the last answer seen.
    {"endless_redirect_loop",
     [](auto&) {
         return scripted_response().pause(20).send(
             vex_test::http_head(302, 5, {"Location: " + loop_path}) + "moved");
     },
     302, failed, normal_total_without_faulty, many_requests},
    // "localhost" is another host than the portal's 127.0.0.1 (another port
    // of the portal's own host would get the cookie).
    {"redirect_to_another_host",
     [](const fault_places& at) {
         return scripted_response::redirect(
             307, "http://localhost:" + QByteArray::number(at.elsewhere.port()) + order_path);
     },
     200, 4, normal_total_without_faulty + 4, 1, true},
    // The refusal comes after the redirect's status line arrived.
    {"redirect_to_a_closed_port",
     [](const fault_places& at) {
         return scripted_response::redirect(
             302, "http://127.0.0.1:" + QByteArray::number(at.closed_port) + order_path);
     },
     302, failed, normal_total_without_faulty},
    {"gzip", [](auto&) { return scripted_response::gzip_reply(records("6")); }, 200, 6,
     normal_total_without_faulty + 6},
    {"deflate", [](auto&) { return scripted_response::deflate_reply(records("6")); }, 200, 6,
     normal_total_without_faulty + 6},
    {"corrupt_gzip",
     [](auto&) {
         QByteArray body = vex_test::gzip_encoded(records("6"));
         body.replace(10, body.size() - 10, QByteArray(body.size() - 10, '\xff'));
         return scripted_response::reply(200, body, {"Content-Encoding: gzip"});
     },
     200, failed, normal_total_without_faulty},
    {"not_gzip_at_all_but_labelled_so",
     [](auto&) { return scripted_response::reply(200, records("6"), {"Content-Encoding: gzip"}); },
     200, failed, normal_total_without_faulty},
    // Never offered; plain JSON under that label.
    {"brotli_labelled",
     [](auto&) { return scripted_response::reply(200, records("6"), {"Content-Encoding: br"}); },
     200, failed, normal_total_without_faulty},
    {"chunk_size_of_letters", [](auto&) { return chunked_with_size("ZZZ", records("6")); }, 200,
     failed, normal_total_without_faulty},
    {"negative_chunk_size", [](auto&) { return chunked_with_size("-5", records("6")); }, 200,
     failed, normal_total_without_faulty},
    {"content_length_minus_one",
     [](auto&) {
         return scripted_response()
             .send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + records("6"))
             .close();
     },
     200, failed, normal_total_without_faulty},
    {"zero_byte_in_a_header_line",
     [](auto&) {
         const QByteArray body = records("6");
         return scripted_response().send(QByteArray("HTTP/1.1 200 OK\r\nX-Note: a\0b\r\n", 30) +
                                         "Content-Length: " + QByteArray::number(body.size()) +
                                         "\r\n\r\n" + body);
     },
     200, failed, normal_total_without_faulty},
    {"header_line_of_200000_bytes",
     [](auto&) {
         return scripted_response::reply(200, records("6"),
                                         {"X-Padding: " + QByteArray(200000, 'p')});
     },
     200, failed, normal_total_without_faulty},
    // The portal's length falls two bytes short: "57" arrives as "5", and
    // the transfer ends as announced.
    {"content_length_short_inside_the_records_number",
     [](auto&) {
         const QByteArray body = "{\"records\":57}";
         return scripted_response().send(vex_test::http_head(200, body.size() - 2) + body);
     },
     200, failed, normal_total_without_faulty},
    {"records_tiny_number",
     [](auto&) { return scripted_response::reply(200, "{\"records\":1e-7,\"rows\":[]}"); }, 200, 0,
     normal_total_without_faulty},
    {"records_fraction",
     [](auto&) { return scripted_response::reply(200, "{\"records\":13.9,\"rows\":[]}"); }, 200, 13,
     normal_total_without_faulty + 13},
    // A text without a number is no count: the period fails with its reason.
    {"records_letters",
     [](auto&) { return scripted_response::reply(200, "{\"records\":\"abc\",\"rows\":[]}"); }, 200,
     failed, normal_total_without_faulty},
    {"records_empty_text",
     [](auto&) { return scripted_response::reply(200, "{\"records\":\"\",\"rows\":[]}"); }, 200,
     failed, normal_total_without_faulty},
    {"records_signed_text",
     [](auto&) { return scripted_response::reply(200, "{\"records\":\"+7\",\"rows\":[]}"); }, 200,
     7, normal_total_without_faulty + 7},
    // 3 + 2147483647 stops at 2147483647, and so do + 5 + 11.
    {"records_huge_exponent",
     [](auto&) { return scripted_response::reply(200, "{\"records\":2e20,\"rows\":[]}"); }, 200,
     2147483647, 2147483647},
};

std::vector<scripted_request> requests_for(const scripted_server& server, const QByteArray& target)
{
    std::vector<scripted_request> found;
    for (const scripted_request& r : server.requests())
        if (r.target == target)
            found.push_back(r);
    return found;
}

// A main window on its own config.ini, signed in with a captured session.
class fault_window {
  protected:
    void open(const QString& portal_url)
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal_url}));
        window = std::make_unique<rg_my_main_window>(folder.path());
        vex_test::desk_run(window->desk).pause_ms = 1;
        ASSERT_TRUE(window->create_window());
        emit window->login_window.session_captured(vex_test::captured_session(
            portal_url, QString::fromLatin1(portal_cookie), QStringLiteral("FaultMatrix/1.0")));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !vex_test::desk_session_check_pending(window->desk); }));
        // What the sign-in's check said is not the run's.
        window->clear_button->click();
        window->start_year_list->setCurrentText(QStringLiteral("2024"));
        window->start_month_list->setCurrentText(QStringLiteral("2"));
        window->end_year_list->setCurrentText(QStringLiteral("2024"));
        window->end_month_list->setCurrentText(QStringLiteral("2"));
        window->period_days_list->setCurrentText(QStringLiteral("7"));
        window->show_all_check->setChecked(true);
        window->search_button->setEnabled(true);
    }

    // As UTF-8 text, so that a failure prints readable lines.
    std::string log_lines() const
    {
        QStringList lines = window->log_box->toPlainText().split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines.join(u'\n').toStdString();
    }
    static std::string joined(const QStringList& lines) { return lines.join(u'\n').toStdString(); }

    // Clicked, as the operator would; the run is over when the click returns.
    void press_search()
    {
        window->search_button->click();
        ASSERT_TRUE(wait_for_run_end(*window));
        // A session check the run asked for goes after it; wait for its answer.
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return !vex_test::desk_session_check_pending(window->desk); }));
    }

    void expect_run_ended(std::int32_t total)
    {
        EXPECT_FALSE(vex_test::desk_run(window->desk).running());
        EXPECT_EQ(window->total_label->label_text().toStdString(), "总数据：4");
        EXPECT_EQ(window->progress_label->label_text().toStdString(), "> 检索结束");
        EXPECT_EQ(window->progress_count_label->label_text().toStdString(), "4 / 4");
        EXPECT_EQ(window->progress_bar->value(), 4);
        EXPECT_EQ(window->order_count_label->label_text().toStdString(),
                  "工单数：" + std::to_string(total));
        EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window->desk)), total);
        EXPECT_TRUE(window->search_button->isEnabled());
    }

    QTemporaryDir folder;
    std::unique_ptr<rg_my_main_window> window;
};

class FaultMatrix : public ::testing::TestWithParam<fault_row>, protected fault_window {
  protected:
    void SetUp() override
    {
        elsewhere.set_default(scripted_response::reply(200, records("4")));
        portal.set_responder([this](const scripted_request& r) -> std::optional<scripted_response> {
            if (r.target == home_path)
                return scripted_response::reply(200, signed_in_page);
            if (r.target == loop_path || r.body.contains(periods[faulty_period].start_value))
                return GetParam().answer(fault_places{elsewhere, closed_port});
            for (const period_case& p : periods) {
                if (r.body.contains(p.start_value))
                    return scripted_response::reply(200,
                                                    records(QByteArray::number(p.normal_count)));
            }
            return scripted_response::reply(404);
        });
        open(portal.url(QString()));
        // The sign-in's own check is not the run's.
        portal.forget_requests();
        // A row about the query's time limit needs a limit, not the 10 s one.
        if (waits_out_the_limit(GetParam().name))
            vex_test::desk_run(window->desk).query_timeout_ms = 3000;
    }
    void TearDown() override { window.reset(); }

    scripted_server portal;
    scripted_server elsewhere;
    // Taken while both servers hold theirs, so it is neither of them.
    const quint16 closed_port = refused_port();
};

TEST_P(FaultMatrix, one_faulty_period_gives_its_outcome_and_the_run_goes_on)
{
    const fault_row& row = GetParam();
    press_search();

    const QString faulty_line =
        row.count ? count_line(faulty_period, *row.count) : failure_line(faulty_period, row.status);
    const rg_run_tally tally{row.count ? 4 : 3, row.count ? 0 : 1,
                             std::int64_t(normal_total_without_faulty) + row.count.value_or(0)};
    // A failure the operator can act on is followed by its reason, once.
    QStringList expected{count_line(0, 3), faulty_line};
    if (!row.count)
        expected << failure_reason_line(told_reason(row.name, row.status), row.status, QString());
    expected << count_line(2, 5) << count_line(3, 11) << run_summary_line(tally);
    EXPECT_EQ(log_lines(), joined(expected));
    expect_run_ended(row.total);
    const std::vector<scripted_request> checks = requests_for(portal, home_path);
    // A failure without any status asks whether the portal is there at all.
    const bool checked = row.session_checked || (!row.count && row.status == 0);
    EXPECT_EQ(checks.size(), checked ? 1u : 0u);
    if (checked)
        EXPECT_EQ(window->login_group->title(), QStringLiteral("故障矩阵"));

    // The session goes to the portal only, never to another host.
    const std::vector<scripted_request> asked = portal.requests();
    ASSERT_FALSE(asked.empty());
    for (const scripted_request& r : asked) {
        EXPECT_EQ(r.header_count("Cookie"), 1);
        EXPECT_EQ(r.header("Cookie"), portal_cookie);
        EXPECT_EQ(r.header("User-Agent"), "FaultMatrix/1.0");
    }
    for (const scripted_request& r : elsewhere.requests()) {
        EXPECT_FALSE(r.has_header("Cookie"));
        EXPECT_EQ(r.target, order_path);
        EXPECT_TRUE(r.body.contains(periods[faulty_period].start_value));
    }
    EXPECT_EQ(elsewhere.request_count() > 0, row.answered_elsewhere);
    const auto asked_faulty =
        std::count_if(asked.begin(), asked.end(), [](const scripted_request& r) {
            return r.target == loop_path || r.body.contains(periods[faulty_period].start_value);
        });
    if (row.asked == many_requests)
        EXPECT_GT(asked_faulty, 10);
    else
        EXPECT_EQ(asked_faulty, row.asked);

    // The window keeps working: "清空" empties the log, and the next run over
    // a healthy portal counts every period on from the total it left, up to
    // the 32-bit limit.
    window->clear_button->click();
    EXPECT_TRUE(window->log_box->toPlainText().isEmpty());
    EXPECT_EQ(window->progress_label->label_text().toStdString(), "> 检索结束");
    portal.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        for (const period_case& p : periods) {
            if (r.body.contains(p.start_value))
                return scripted_response::reply(200, records(QByteArray::number(p.normal_count)));
        }
        return std::nullopt;
    });
    press_search();
    EXPECT_EQ(log_lines(), joined({count_line(0, 3), count_line(1, 7), count_line(2, 5),
                                   count_line(3, 11), run_summary_line({4, 0, normal_run_total})}));
    expect_run_ended(std::int32_t(
        std::min<std::int64_t>(std::int64_t(row.total) + normal_run_total, INT32_MAX)));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<fault_row>& info) {
                             return std::string(info.param.name);
                         });

class UnreachablePortal : public ::testing::Test, protected fault_window {
  protected:
    void SetUp() override
    {
        open(QStringLiteral("http://127.0.0.1:%1").arg(refused_port()));
        // As signed in before the portal went away.
        vex_test::desk_sign_in(window->desk);
    }
    void TearDown() override { window.reset(); }
};

// Nothing listens at the portal's address: the run asks whether the portal is
// there, says it waits for it, and asks nothing more until it answers; stop
// ends the wait at once.
TEST_F(UnreachablePortal, the_run_waits_for_the_portal_and_stop_ends_the_wait)
{
    window->search_button->click();
    // Waiting once the check has found nobody there.
    ASSERT_TRUE(QTest::qWaitFor([this] {
        return vex_test::desk_run(window->desk).state() == rg_search_state::waiting_for_portal &&
               !vex_test::desk_session_check_pending(window->desk) && !log_lines().empty();
    }));
    EXPECT_EQ(log_lines(),
              "> 门户无法连接：检索暂停，连接恢复后将从 2024年2月1日 - 2024年2月8日 起继续");
    EXPECT_EQ(window->progress_label->label_text().toStdString(), "> 等待门户恢复…");
    // The first period was asked: the count shows it while the run waits.
    EXPECT_EQ(window->progress_count_label->label_text().toStdString(), "1 / 4");
    EXPECT_EQ(window->progress_bar->value(), 1);
    EXPECT_FALSE(window->progress_bar->isTextVisible());
    EXPECT_EQ(window->search_button->text().toStdString(), "停止检索");
    EXPECT_TRUE(window->search_button->isEnabled());

    window->stop_search();
    EXPECT_FALSE(vex_test::desk_run(window->desk).running());
    EXPECT_EQ(window->progress_label->label_text().toStdString(), "> 检索已停止");
}

} // namespace
