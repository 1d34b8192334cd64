#include "platform/http_client.h"

#include "platform/ca_file_watch.h"
#include "platform/log_categories.h"
#include "platform/origin.h"

#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace {

// The only protocols a portal address or a redirect may use: never file://,
// never anything else libcurl happens to speak.
constexpr const char* allowed_protocols = "http,https";

// What the portal has always been offered; Debian's libcurl would add br and
// zstd if handed the empty string.
constexpr const char* default_accept_encoding = "deflate, gzip";

// Followed redirects for a request without a time limit: an endless chain
// must not hold the UI thread.
constexpr long redirect_limit_without_timeout = 10;

template <typename T, void (*free_it)(T*)> struct openssl_deleter {
    void operator()(T* p) const { free_it(p); }
};
using store_ptr = std::unique_ptr<X509_STORE, openssl_deleter<X509_STORE, X509_STORE_free>>;

struct body_sink {
    QByteArray& body;
    CURL* handle;
    bool over_size = false;
    bool reserved = false;
};

// Returning fewer bytes than delivered ends the transfer at once.
size_t append_body(char* data, size_t size, size_t count, void* target)
{
    auto& sink = *static_cast<body_sink*>(target);
    const size_t bytes = size * count;
    if (bytes > static_cast<size_t>(http_body_limit - sink.body.size())) {
        sink.over_size = true;
        return 0;
    }
    try {
        if (!sink.reserved) {
            // The announced length (before decoding), within the bound:
            // growing block by block copies a large body over and over.
            sink.reserved = true;
            curl_off_t announced = -1;
            if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                    CURLE_OK &&
                announced > 0)
                sink.body.reserve(
                    static_cast<qsizetype>(std::min<curl_off_t>(announced, http_body_limit)));
        }
        sink.body.append(data, static_cast<qsizetype>(bytes));
    } catch (const std::bad_alloc&) {
        return 0; // the body stays cut short
    }
    return bytes;
}

rg_transfer_outcome outcome_of(CURLcode code, bool over_size)
{
    if (over_size)
        return rg_transfer_outcome::over_size;
    if (code == CURLE_OK)
        return rg_transfer_outcome::complete;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return rg_transfer_outcome::timed_out;
    return rg_transfer_outcome::broken;
}

rg_transfer_failure failure_of(CURLcode code, bool over_size, long os_error)
{
    if (over_size)
        return rg_transfer_failure::over_size;
    switch (code) {
    case CURLE_OK:
        return rg_transfer_failure::none;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return rg_transfer_failure::certificate_not_trusted;
    case CURLE_COULDNT_RESOLVE_HOST:
        return rg_transfer_failure::host_not_found;
    case CURLE_COULDNT_CONNECT:
        return os_error == ECONNREFUSED ? rg_transfer_failure::connection_refused
                                        : rg_transfer_failure::other;
    case CURLE_OPERATION_TIMEDOUT:
        return rg_transfer_failure::timed_out;
    default:
        return rg_transfer_failure::other;
    }
}

// Installed between transfers so that nothing points at a record already
// handed back, and libcurl's default sink (stdout) is never used.
size_t discard_body(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// A CR, LF or NUL would end the line early and smuggle further header lines.
bool safe_header_text(const QByteArray& text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// Returns nullptr when there is nothing to send or memory ran out; in the
// latter case the request goes without extra lines.
curl_slist* build_header_list(const QStringList& header_lines, const QByteArray& cookie_bytes)
{
    curl_slist* list = nullptr;
    auto add = [&list](const QByteArray& line) {
        if (curl_slist* grown = curl_slist_append(list, line.constData())) {
            list = grown;
            return true;
        }
        curl_slist_free_all(list);
        list = nullptr;
        qCWarning(lc_http) << "request sent without its header lines: out of memory";
        return false;
    };
    if (!cookie_bytes.isEmpty()) {
        if (!safe_header_text(cookie_bytes))
            qCWarning(lc_http) << "cookie left out: it holds a line break or NUL";
        else if (!add("Cookie: " + cookie_bytes))
            return nullptr;
    }
    for (const QString& line : header_lines) {
        const QByteArray bytes = line.toLocal8Bit();
        if (!safe_header_text(bytes)) {
            qCWarning(lc_http) << "header line left out: it holds a line break or NUL";
            continue;
        }
        if (!add(bytes))
            return nullptr;
    }
    return list;
}

// The scheme as libcurl itself reads the URL, lower case: the protocol it
// would speak; nullopt when it cannot be read.
std::optional<QByteArray> curl_scheme(const QByteArray& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return std::nullopt;
    std::optional<QByteArray> found;
    char* scheme = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
        found = QByteArray(scheme).toLower();
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return found;
}

// The portal's cookie for one hop: only where the session may go, with the
// Secure part over https only. No Set-Cookie of an answer ever adds to it.
QByteArray cookie_for_hop(const rg_request_cookie& cookie, const std::optional<rg_origin>& portal,
                          const std::optional<rg_origin>& hop)
{
    if (!portal || !hop || !session_may_go_to(*portal, *hop))
        return {};
    const QByteArray any_scheme = cookie.text.toLocal8Bit();
    const QByteArray https_only = cookie.secure_text.toLocal8Bit();
    if (hop->scheme != QLatin1String("https") || https_only.isEmpty())
        return any_scheme;
    return any_scheme.isEmpty() ? https_only : any_scheme + "; " + https_only;
}

bool spoken_scheme(const QByteArray& scheme)
{
    return scheme == "http" || scheme == "https";
}

// curl_easy_perform, on a multi handle of the client's own so that abandon()
// can wake it at once from another thread.
CURLcode perform(CURLM* multi, CURL* handle, const std::atomic<bool>& abandoned,
                 const std::atomic<bool>& interrupted)
{
    if (curl_multi_add_handle(multi, handle) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!abandoned.load() && !interrupted.load()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0)
            break;
        // libcurl shortens the poll to its own time-outs.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
            result = message->data.result;
    }
    // Removing the handle in the middle of a transfer closes its connection;
    // after a complete one the connection stays in the multi handle's cache.
    curl_multi_remove_handle(multi, handle);
    return result;
}

} // namespace

QByteArray rg_request_cookie::line_for(const QString& first_url, const QString& hop_url) const
{
    return cookie_for_hop(*this, url_origin(first_url), url_origin(hop_url));
}

struct rg_http_client::portal_trust {
    explicit portal_trust(const QString& bundle) : system_bundle(bundle) {}

    // The stores every TLS connection of the handle verifies with, built
    // once each (the portal's again when CaFile changes) rather than read by
    // libcurl for every connection. Touched by the requests' thread only.
    QString system_bundle;
    QString system_directory;
    store_ptr system_store;
    store_ptr portal_store;
    bool portal_store_stale = false;
    bool taken_up = false;
    // Empty while no authority of CaFile is trusted.
    QString host;
    rg_portal_ca ca;
    rg_portal_ca_file_stamp stamp;
    // Whether the watch vouches for stamp.path, and its events when the
    // stamp was taken.
    bool watched = false;
    std::uint64_t events_seen = 0;

    // What the owner handed down last, taken up at the next request.
    std::mutex mutex;
    QString next_host;
    QString next_file;

    // The system's bundle and directory into `store`.
    void load_system(X509_STORE* store) const
    {
        const QByteArray bundle = QFile::encodeName(system_bundle);
        const QByteArray directory = QFile::encodeName(system_directory);
        const bool bundle_read = !bundle.isEmpty() && QFileInfo(system_bundle).isFile() &&
                                 X509_STORE_load_file(store, bundle.constData()) == 1;
        if (!directory.isEmpty())
            X509_STORE_load_path(store, directory.constData());
        ERR_clear_error();
        if (!bundle_read)
            qCWarning(lc_http) << "the system's certificate store cannot be read; only CaFile's "
                                  "authorities are trusted, for the portal:"
                               << system_bundle;
    }

    // The stores are made empty and filled once a connection has sent its
    // ClientHello: reading a bundle (the system's takes tens of
    // milliseconds) then overlaps the server's work on its answer, as libcurl
    // does with the store it reads itself. The certificate check fills them
    // first should that moment not have come.
    bool system_filled = false;
    bool portal_filled = false;

    // Both stores made so far, each once. The portal's gets the system's
    // authorities and CaFile's, read afresh rather than copied from the
    // system's store, which a portal alone never needs to be built.
    void fill()
    {
        if (portal_store && !portal_filled) {
            portal_filled = true;
            load_system(portal_store.get());
            ca.add_to(portal_store.get());
        }
        if (system_store && !system_filled) {
            system_filled = true;
            load_system(system_store.get());
        }
        ERR_clear_error();
    }

    static int pending_index()
    {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    static void fill_pending(SSL_CTX* ctx)
    {
        const int index = pending_index();
        auto* trust = ctx && index >= 0
                          ? static_cast<portal_trust*>(SSL_CTX_get_ex_data(ctx, index))
                          : nullptr;
        if (!trust)
            return;
        SSL_CTX_set_ex_data(ctx, index, nullptr);
        trust->fill();
    }

    static void after_client_hello(const SSL* ssl, int where, int)
    {
        if ((where & SSL_CB_CONNECT_LOOP) && SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO)
            fill_pending(SSL_get_SSL_CTX(ssl));
    }

    static int verify_filled(X509_STORE_CTX* context, void*)
    {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl)
            fill_pending(SSL_get_SSL_CTX(ssl));
        return X509_verify_cert(context);
    }

    static store_ptr new_store()
    {
        store_ptr store(X509_STORE_new());
        // As libcurl sets on the store it makes: any trusted certificate may
        // end a chain, so a CaFile with only the portal's issuing authority
        // does.
        if (store)
            X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    // libcurl calls this for every new TLS connection before the handshake;
    // a redirect has already made its target the effective URL.
    static CURLcode install_store(CURL* handle, void* ssl_ctx, void* self)
    {
        auto* trust = static_cast<portal_trust*>(self);
        // The portal's made at the first TLS connection, the system's at the
        // first that needs it: a plain http portal needs neither, a portal
        // with CaFile only its own.
        if (trust->portal_store_stale) {
            trust->portal_store = trust->ca.empty() ? store_ptr() : new_store();
            trust->portal_filled = false;
            trust->portal_store_stale = false;
        }
        const char* url = nullptr;
        const bool portal = trust->portal_store &&
                            curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
                            url && url_host(QString::fromLocal8Bit(url)) == trust->host;
        if (!portal && !trust->system_store) {
            trust->system_store = new_store();
            trust->system_filled = false;
        }
        X509_STORE* store = portal ? trust->portal_store.get() : trust->system_store.get();
        const int index = pending_index();
        if (!store || index < 0)
            return CURLE_SSL_CACERT_BADFILE;
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        SSL_CTX_set1_cert_store(ctx, store);
        if ((!trust->portal_store || trust->portal_filled) &&
            (!trust->system_store || trust->system_filled))
            return CURLE_OK;
        SSL_CTX_set_ex_data(ctx, index, trust);
        SSL_CTX_set_info_callback(ctx, &after_client_hello);
        SSL_CTX_set_cert_verify_callback(ctx, &verify_filled, nullptr);
        return CURLE_OK;
    }
};

namespace {

std::once_flag curl_initialised;
std::atomic<bool> curl_in_use{false};

// At the first request rather than at start: the libraries are opened then.
void initialise_curl()
{
    std::call_once(curl_initialised, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        curl_in_use = true;
    });
}

// CaFile's certificates, read again only when its stamp changed since any
// client last read it: a new client (another main window, a setting saved
// again) does not parse an unchanged file. A file without a certificate is
// read (and its warning logged) every time.
rg_portal_ca read_portal_ca(const QString& file, const rg_portal_ca_file_stamp& stamp)
{
    struct memo {
        std::mutex mutex;
        rg_portal_ca_file_stamp stamp;
        rg_portal_ca ca;
    };
    // Never destroyed: freed at exit, its certificates would go after
    // OpenSSL's own clean-up.
    static memo* const last = new memo;
    if (stamp.exists) {
        std::lock_guard lock(last->mutex);
        if (stamp == last->stamp)
            return last->ca;
    }
    rg_portal_ca ca = rg_portal_ca::from_file(file);
    if (stamp.exists && !ca.empty()) {
        std::lock_guard lock(last->mutex);
        last->stamp = stamp;
        last->ca = ca;
    }
    return ca;
}

} // namespace

rg_http_library::rg_http_library() = default;

rg_http_library::~rg_http_library()
{
    if (curl_in_use)
        curl_global_cleanup();
}

QString rg_http_response::body_text() const
{
    const qsizetype zero = body.indexOf('\0');
    try {
        return QString::fromUtf8(body.constData(), zero < 0 ? body.size() : zero);
    } catch (const std::bad_alloc&) {
        qCWarning(lc_http) << "no memory for the text of an answer of" << body.size() << "bytes";
        return {};
    }
}

rg_http_client::rg_http_client(const QString& system_ca_bundle)
    : trust_(std::make_unique<portal_trust>(system_ca_bundle))
{
}

rg_http_client::~rg_http_client()
{
    if (handle_)
        curl_easy_cleanup(handle_);
    if (multi_)
        curl_multi_cleanup(multi_);
    if (header_list_)
        curl_slist_free_all(header_list_);
}

void rg_http_client::make_handles()
{
    initialise_curl();
    if (trust_->system_bundle.isEmpty()) {
        // The store libcurl itself would read, as it was built.
        if (CURL* probe = curl_easy_init()) {
            char* bundle = nullptr;
            char* directory = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
                trust_->system_bundle = QFile::decodeName(bundle);
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory) == CURLE_OK && directory)
                trust_->system_directory = QFile::decodeName(directory);
            curl_easy_cleanup(probe);
        }
    }
    {
        std::lock_guard lock(multi_mutex_);
        multi_ = curl_multi_init();
    }
    make_handle();
    handles_made_ = true;
}

void rg_http_client::make_handle()
{
    // A new handle has no header list, whatever address it gets.
    first_hop_.handle = nullptr;
    handle_ = curl_easy_init();
    if (!handle_)
        return;
    curl_easy_setopt(handle_, CURLOPT_TCP_FASTOPEN, 1L);
    // Time-outs must not use signals: the program has other threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // Without it, ending a transfer (time-out, abandon) or the handle waits
    // for a name lookup thread that may never come back.
    curl_easy_setopt(handle_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    // Every request is a POST, also after a redirect that drops its body.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "POST");
    // Redirects are followed by post_request rather than by libcurl, which
    // would hand a Cookie line either to every host (CURLOPT_COOKIE) or to
    // none but the first scheme and port (a Cookie header line).
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    // The portal's cookie goes in the header list, for its host only.
    curl_easy_setopt(handle_, CURLOPT_COOKIE, nullptr);
    // The portal speaks HTTP/1.1; libcurl would otherwise offer h2 over TLS.
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, default_accept_encoding);
    // libcurl's defaults, stated: nothing in the program ever turns them off.
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &portal_trust::install_store) !=
            CURLE_OK ||
        curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, trust_.get()) != CURLE_OK) {
        qCWarning(lc_http) << "this libcurl cannot take the trust stores; system store only";
        return;
    }
    // The stores come from install_store; libcurl would otherwise read its
    // bundle first, and fail every connection when it is missing. Its own
    // cache would keep the store of one connection (the portal's, say) and
    // hand it to the next, whatever the host.
    curl_easy_setopt(handle_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

void rg_http_client::set_portal_ca_file(const QString& portal_url, const QString& ca_file)
{
    const QString host = url_host(portal_url);
    std::lock_guard lock(trust_->mutex);
    trust_->next_host = host;
    trust_->next_file = ca_file;
}

void rg_http_client::take_up_portal_trust()
{
    QString host;
    QString file;
    {
        std::lock_guard lock(trust_->mutex);
        host = trust_->next_host;
        file = trust_->next_file;
    }
    const bool first = !trust_->taken_up;
    trust_->taken_up = true;
    rg_ca_file_watch& watch = rg_ca_file_watch::instance();
    const bool same_host = (trust_->ca.empty() ? QString() : host) == trust_->host;
    // The usual case, every request of a run: nothing changed. A watched
    // file is not looked at for it.
    if (!first && same_host && file == trust_->stamp.path &&
        (trust_->watched ? watch.events() == trust_->events_seen
                         : rg_portal_ca_file_stamp::of(file) == trust_->stamp))
        return;
    // Watched before the look, so that a change after it is an event; again
    // after every change, as a file put in the old one's place is new to the
    // watch.
    trust_->watched = !file.isEmpty() && watch.watch(file);
    trust_->events_seen = watch.events();
    const rg_portal_ca_file_stamp stamp = rg_portal_ca_file_stamp::of(file);
    if (!first && stamp == trust_->stamp && same_host)
        return;
    rg_portal_ca ca = trust_->ca;
    if (stamp != trust_->stamp) {
        ca = read_portal_ca(file, stamp);
        trust_->stamp = stamp;
    }
    const QString trusted_host = ca.empty() ? QString() : host;
    if (!first && trusted_host == trust_->host && ca == trust_->ca)
        return;
    trust_->host = trusted_host;
    trust_->ca = std::move(ca);
    trust_->portal_store_stale = true;
    if (first)
        return;
    // Kept-open connections and TLS sessions were verified under the old
    // trust: the connections live in the multi handle, the sessions in the
    // easy one.
    if (handle_)
        curl_easy_cleanup(handle_);
    make_handle();
    std::lock_guard lock(multi_mutex_);
    if (multi_)
        curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
}

void rg_http_client::interrupt()
{
    interrupted_.store(true);
    std::lock_guard lock(multi_mutex_);
    if (multi_)
        curl_multi_wakeup(multi_);
}

void rg_http_client::clear_interrupt()
{
    interrupted_.store(false);
}

void rg_http_client::abandon()
{
    abandoned_.store(true);
    std::lock_guard lock(multi_mutex_);
    if (multi_)
        curl_multi_wakeup(multi_);
}

rg_http_response rg_http_client::post_request(const QString& url,
                                              const std::optional<QString>& body,
                                              const QStringList& header_lines,
                                              const rg_request_cookie& cookie,
                                              std::int32_t timeout_ms)
{
    rg_http_response response;
    if (abandoned_.load() || interrupted_.load())
        return response;
    if (!handles_made_)
        make_handles();
    take_up_portal_trust();
    if (!handle_ || !multi_) {
        qCWarning(lc_http) << "request not sent: libcurl gave no handle";
        return response;
    }
    const auto started = std::chrono::steady_clock::now();

    const QByteArray body_bytes = body ? body->toLocal8Bit() : QByteArray();
    const QByteArray first_url = url.toLocal8Bit();
    QByteArray hop_url = first_url;
    // The first hop's origin, the cookie's; read only when a list is made.
    std::optional<std::optional<rg_origin>> portal_origin;
    const auto portal = [&]() -> const std::optional<rg_origin>& {
        if (!portal_origin)
            portal_origin = url_origin(url);
        return *portal_origin;
    };
    bool keep_body = true;
    CURLcode result = CURLE_OK;
    bool over_size = false;

    for (long redirects = 0;; ++redirects) {
        long hop_timeout_ms = 0;
        if (timeout_ms > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            hop_timeout_ms = static_cast<long>(timeout_ms - spent.count());
            if (hop_timeout_ms <= 0) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        curl_easy_setopt(handle_, CURLOPT_URL, hop_url.constData());

        const bool same_first_hop =
            redirects == 0 && first_hop_.handle == handle_ && first_hop_.url == url &&
            first_hop_.header_lines == header_lines && first_hop_.cookie == cookie.text &&
            first_hop_.secure_cookie == cookie.secure_text;
        if (!same_first_hop) {
            const std::optional<rg_origin>& first = portal();
            // The handle must never point at a freed list, not even for a moment.
            curl_slist* new_headers = build_header_list(
                header_lines,
                cookie_for_hop(cookie, first,
                               redirects == 0 ? first
                                              : url_origin(QString::fromLocal8Bit(hop_url))));
            curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, new_headers);
            curl_slist_free_all(header_list_);
            header_list_ = new_headers;
            if (redirects == 0)
                first_hop_ = {handle_, url, header_lines, cookie.text, cookie.secure_text};
            else
                first_hop_.handle = nullptr;
        }

        if (keep_body) {
            // The size goes first: COPYPOSTFIELDS copies as many bytes as the
            // size currently set says, and a stale size from the previous
            // request would read past this body. An empty copy for no body
            // keeps the framing (Content-Length: 0) the same whatever the
            // previous request sent.
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_bytes.size()));
            curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, body_bytes.constData());
        } else {
            // What libcurl does after a 301, 302 or 303: no body, while the
            // request line keeps the custom "POST".
            curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, hop_timeout_ms);

        rg_http_response hop;
        body_sink sink{hop.body, handle_};
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
        result = perform(multi_, handle_, abandoned_, interrupted_);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard_body);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
        over_size = sink.over_size;

        long status = 0;
        if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            hop.status_code = static_cast<std::int32_t>(status);
        // A hop that got no status line leaves the last answer that came.
        if (hop.status_code == 0 && redirects > 0)
            break;
        response.status_code = hop.status_code;
        response.body = std::move(hop.body);
        if (result != CURLE_OK || over_size || abandoned_.load() || interrupted_.load())
            break;

        // libcurl names a redirect URL for any 3xx answer with a Location.
        if (response.status_code < 300 || response.status_code > 399)
            break;
        char* location = nullptr;
        if (curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
            break;
        const long limit = timeout_ms > 0 ? -1 : redirect_limit_without_timeout;
        if (limit >= 0 && redirects >= limit) {
            result = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        const std::optional<QByteArray> next = curl_scheme(location);
        if (!next || !spoken_scheme(*next)) {
            result = CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
        if (response.status_code == 301 || response.status_code == 302 ||
            response.status_code == 303)
            keep_body = false;
        hop_url = location;
    }

    response.transfer_outcome = outcome_of(result, over_size);
    long os_error = 0;
    if (result == CURLE_COULDNT_CONNECT)
        curl_easy_getinfo(handle_, CURLINFO_OS_ERRNO, &os_error);
    response.failure = failure_of(result, over_size, os_error);
    // curl_easy_strerror, not the error buffer: that one may quote the URL.
    // An abandoned transfer is the program ending, not a failure.
    if (over_size)
        qCWarning(lc_http) << "answer larger than" << http_body_limit << "bytes; transfer stopped";
    else if (result != CURLE_OK && !abandoned_.load() && !interrupted_.load())
        qCWarning(lc_http).nospace()
            << "transfer failed: " << curl_easy_strerror(result) << " (libcurl " << int(result)
            << ", HTTP status " << response.status_code << ")";
    return response;
}
