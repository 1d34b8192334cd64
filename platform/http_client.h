#pragma once

#include "platform/portal_ca.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

// Holds libcurl for the whole process; exactly one lives in main(), before
// any rg_http_client exists and after the last one has ended. libcurl itself
// is opened and initialised at the first request.
class rg_http_library {
  public:
    rg_http_library();
    ~rg_http_library();
    rg_http_library(const rg_http_library&) = delete;
    rg_http_library& operator=(const rg_http_library&) = delete;
};

// The decoded answer is gathered up to this size and the transfer stops when
// more would arrive; a real answer of 20 orders is about 9 kB.
inline constexpr qsizetype http_body_limit = 8 * 1024 * 1024;

// How a transfer ended. Anything but complete may have cut the body short.
enum class rg_transfer_outcome { complete, broken, timed_out, over_size };

// Why a transfer failed, in terms the operator can act on; none for a
// complete one.
enum class rg_transfer_failure {
    none,
    certificate_not_trusted,
    host_not_found,
    connection_refused,
    timed_out,
    over_size,
    other,
};

struct rg_http_response {
    // 0 when no status line arrived; after redirects, the final answer's.
    std::int32_t status_code = 0;
    // Decoded body as far as it arrived, at most http_body_limit bytes.
    QByteArray body;
    rg_transfer_outcome transfer_outcome = rg_transfer_outcome::broken;
    rg_transfer_failure failure = rg_transfer_failure::other;

    // UTF-8 up to the first zero byte; invalid sequences become U+FFFD. Empty
    // when memory for the text runs out.
    QString body_text() const;
};

// The cookie line of a portal request. `text` goes to the request's origin
// (and from http on port 80 to https on port 443 of its host); `secure_text`
// (cookies marked Secure) joins it over https only. Another origin, reached
// through a redirect, gets neither.
struct rg_request_cookie {
    QString text;
    QString secure_text;

    rg_request_cookie() = default;
    // Implicit: a plain cookie text is one that may travel over either scheme.
    rg_request_cookie(const QString& any_scheme) : text(any_scheme) {}
    rg_request_cookie(const QString& any_scheme, const QString& https_only)
        : text(any_scheme), secure_text(https_only)
    {
    }

  private:
    // The Cookie line's value for a request to hop_url made on the way from
    // first_url: empty where the session may not go. The client's own rule,
    // for its tests (tests/support/request_cookie_seam.h): the upgrade to
    // https on port 443 cannot be watched on loopback.
    QByteArray line_for(const QString& first_url, const QString& hop_url) const;
    friend struct rg_request_cookie_test_seam;
};

// One libcurl easy handle for the client's whole life, so connections that
// the portal keeps open are reused. One request at a time, from one thread at
// a time; abandon(), interrupt(), clear_interrupt() and set_portal_ca_file()
// may be called from any other thread meanwhile.
class rg_http_client {
  public:
    // `system_ca_bundle`: the PEM file of the system's store; empty for
    // libcurl's own default (its bundle and directory). A store that cannot
    // be read leaves CaFile's authorities alone trusted, for the portal only.
    explicit rg_http_client(const QString& system_ca_bundle = QString());
    ~rg_http_client();
    rg_http_client(const rg_http_client&) = delete;
    rg_http_client& operator=(const rg_http_client&) = delete;

    // Always a POST. Redirects are followed; `cookie` goes only to the hops
    // that session_may_go_to allows from the origin of `url` (a hop elsewhere
    // is followed without it), and not at all while empty. A timeout_ms of 0
    // or less sets no time limit; a limit covers the whole exchange, name
    // lookups included. Offers "deflate, gzip"; a proxy comes from libcurl's
    // environment variables.
    rg_http_response post_request(const QString& url, const std::optional<QString>& body,
                                  const QStringList& header_lines, const rg_request_cookie& cookie,
                                  std::int32_t timeout_ms);

    // The authorities of the PEM file `ca_file` are trusted, beside the
    // system's store, for connections to the host of `portal_url` only; an
    // empty, missing, oversized or certificate-less file leaves the system's
    // store alone. The file is read by the next request's thread, and again
    // only once its path, size or times change; the trust stores are built
    // then, and a change of trust drops the kept-open connections, which
    // were verified under the old one. May be called while a request runs on
    // another thread.
    void set_portal_ca_file(const QString& portal_url, const QString& ca_file);

    // Ends the transfer under way at once (its record says status 0 unless a
    // status line had arrived), also one waiting for a name lookup that never
    // answers, and makes every later request return at once without sending
    // anything. Safe from any thread.
    void abandon();
    bool abandoned() const { return abandoned_.load(); }

    // Ends the transfer under way, or the next one before it sends anything,
    // as abandon() does, but only that one: clear_interrupt() lets the
    // requests after it go. Safe from any thread.
    void interrupt();
    void clear_interrupt();

  private:
    struct portal_trust;
    // At the first request, on the requests' thread: nothing of libcurl is
    // loaded before.
    void make_handles();
    void make_handle();
    void take_up_portal_trust();

    bool handles_made_ = false;
    CURL* handle_ = nullptr;
    // Drives the transfers so that abandon() can wake them; its connection
    // cache keeps the portal's open connection between requests. Replaced
    // only by the thread that runs the requests, under multi_mutex_, which
    // abandon() takes to wake it.
    CURLM* multi_ = nullptr;
    std::mutex multi_mutex_;
    curl_slist* header_list_ = nullptr;
    // What header_list_ was made from when it is a first hop's, and the
    // handle it is set on: a run's queries differ in their bodies alone, and
    // their list is made once.
    struct first_hop {
        CURL* handle = nullptr;
        QString url;
        QStringList header_lines;
        QString cookie;
        QString secure_cookie;
    } first_hop_;
    std::unique_ptr<portal_trust> trust_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> interrupted_{false};
};
