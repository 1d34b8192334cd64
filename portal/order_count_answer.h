#pragma once

#include "platform/http_client.h"
#include "portal/periods.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

struct rg_order_count_reading {
    // "records" of the top-level object, when its value was read whole and
    // is a count.
    std::optional<std::int32_t> count;
    // The text is not blank and starts with no JSON value: an HTML page, say.
    bool not_json = false;
    // The top-level "success" is false: the portal refused the query, as it
    // does once the session has ended ({"success":false,"msg":"登录超时"}).
    bool session_refused = false;
};

// The count of one period from the portal's answer, its UTF-8 bytes as
// received; the text ends at the first zero byte. Only the top-level
// object's "records" counts (of duplicates the last): a string that begins,
// after blanks, with digits or "+" and digits, by its leading integer, or a
// number of JSON's grammar followed, after blanks, by "," or
// "}" (fractions toward zero, saturated to 32 bits). Anything else there, a
// negative count or a top-level "success" of false is no count. An answer cut
// short still counts when "records" and all before it arrived; a number at
// the very end of the text counts nothing, since it may have lost digits.
// Memory does not grow with the answer's size.
rg_order_count_reading read_order_count(QByteArrayView answer_bytes);
inline rg_order_count_reading read_order_count(const QByteArray& answer_bytes)
{
    return read_order_count(QByteArrayView(answer_bytes));
}
rg_order_count_reading read_order_count(const QString& answer_text);

// How the transfer of an answer ended, as far as counting goes.
enum class rg_answer_end { whole, cut_short, over_size };

struct rg_query_answer {
    std::int32_t status_code = 0; // 0 when no status line arrived
    QByteArray text;              // the body as received, given when the status is 200
    rg_answer_end end = rg_answer_end::whole;
};

// How one period of a run ended. A period counts only when its answer has
// status 200 and is a JSON object whose "records" was read as a count, from
// the whole answer or from what arrived before the transfer broke; anything
// else, an answer over the size bound included, is a failure.
struct rg_period_outcome {
    rg_period period;
    std::int32_t status_code = 0;
    std::optional<std::int32_t> count; // set when the period counted
    // A 200 answer that is a page, not JSON: the portal's login page, for one.
    bool page_not_json = false;
    // A 200 answer whose top-level "success" is false: the session has ended.
    bool session_refused = false;

    // Why the transfer failed, where it did.
    rg_transfer_failure failure = rg_transfer_failure::none;

    bool succeeded() const { return count.has_value(); }
};

rg_period_outcome judge_answer(const rg_period& period, const rg_query_answer& answer);

// One answered period in a run's tallies (the run's own, or a journalled
// run's): its count added, or a failure. The sum is 64-bit: each count is
// below 2^31, so a run's sum never wraps.
template <typename tallies>
void add_to_tallies(tallies& run, const std::optional<std::int32_t>& count)
{
    if (count) {
        ++run.succeeded;
        run.order_sum += *count;
    } else {
        ++run.failed;
    }
}

// Whether a judged answer says that the portal's session has ended: the
// portal answers a request without a session with 401 or 403, its login
// page, or a JSON refusal.
bool shows_session_lost(const rg_period_outcome& outcome);
