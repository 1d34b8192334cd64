#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>

typedef void CURL;
struct curl_slist;
struct rg_curl_functions;

// Loads and initialises libcurl for the whole process; exactly one lives in
// main(), before any rg_http_client exists and after the last one has ended.
// The load runs on a thread of its own, so that its ~10 ms overlap the
// application object's construction; clients wait for it. Clients made
// while a later one lives use that one: a library file that cannot be loaded
// leaves every request unanswered.
class rg_http_library {
  public:
    explicit rg_http_library(const char* library_file = "libcurl.so.4");
    ~rg_http_library();
    rg_http_library(const rg_http_library&) = delete;
    rg_http_library& operator=(const rg_http_library&) = delete;

  private:
    using loaded = std::shared_ptr<const rg_curl_functions>;
    std::shared_future<loaded> load_;
    std::shared_future<loaded>* previous_ = nullptr;
};

struct rg_http_response {
    // 0 when no status line arrived; after redirects, the final answer's.
    std::int32_t status_code = 0;
    // Decoded body as far as it arrived.
    QByteArray body;

    // UTF-8 up to the first zero byte; invalid sequences become U+FFFD.
    QString body_text() const;
};

// One libcurl easy handle for the client's whole life, so connections that
// the portal keeps open are reused. One request at a time, UI thread only.
class rg_http_client {
  public:
    rg_http_client();
    ~rg_http_client();
    rg_http_client(const rg_http_client&) = delete;
    rg_http_client& operator=(const rg_http_client&) = delete;

    // Always a POST. `cookie` is sent only to the origin of `url`, and not
    // at all while empty. A timeout_ms of 0 or less sets no time limit.
    rg_http_response post_request(const QString& url, const std::optional<QString>& body,
                                  const QStringList& header_lines, const QString& cookie,
                                  const QString& accept_encoding, const QString& proxy,
                                  const QString& proxy_user, const QString& proxy_password,
                                  std::int32_t timeout_ms);

  private:
    const rg_curl_functions* curl_ = nullptr;
    CURL* handle_ = nullptr;
    curl_slist* header_list_ = nullptr;
};
