/*
 * Runs a local HTTPS server for tests and records what clients send to it, both the decrypted
 * requests and the ALPN offers of their handshakes. The constructor sets up TLS, binds a port and
 * starts the listening thread. OpenSSL then calls the two static callbacks during a handshake, and
 * cpp-httplib hands requests to serve(), which records them and asks the responder for an answer.
 * The server's threads and the test share one state object, whose mutex guards the records. stop()
 * joins the listening thread before that object is freed.
 */
#include "tests/support/tls_listener.h"

#include "tests/support/httplib_stop.h"

#include <QFile>
#include <QProcess>

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib's TLS classes need CPPHTTPLIB_OPENSSL_SUPPORT (pkg-config cpp-httplib)"
#endif

namespace vex_test {

test_certificates::test_certificates()
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory: ") + dir_.errorString();
        return;
    }
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(QStringLiteral(VEXMIRA_SOURCE_DIR "/scripts/make-demo-certificates"), {dir_.path()});
    // A script that could not be started prints nothing, so errorString() is added to its output.
    // made() only checks that error_ is empty, so a failure has to leave text there.
    if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit ||
        make.exitCode() != 0)
        error_ = QStringLiteral("make-demo-certificates failed: ") +
                 QString::fromUtf8(make.readAll()) + make.errorString();
}

bool tls_request::has_header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// An absent header and one with an empty value both give an empty result; has_header() tells them
// apart.
QByteArray tls_request::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

namespace {

// One ex-data slot number for the whole process. The static is initialised once, even when two
// handshakes get here together.
int seen_index()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Reads the raw ALPN extension: a two-byte total, then names that each follow a length byte. For
// 00 0c 02 "h2" 08 "http/1.1" the total is 12 and the result is h2, http/1.1. The total is capped
// at the bytes really there, so a wrong one cannot lead past the end.
QByteArrayList alpn_list(const unsigned char* data, size_t size)
{
    QByteArrayList protocols;
    if (size < 2)
        return protocols;
    const size_t listed = std::min(size - 2, size_t(data[0]) << 8 | data[1]);
    const unsigned char* at = data + 2;
    const unsigned char* end = at + listed;
    while (at < end) {
        const size_t length = *at++;
        // A name that claims more bytes than remain ends the walk; the names before it are kept.
        if (length > size_t(end - at))
            break;
        protocols.append(QByteArray(reinterpret_cast<const char*>(at), qsizetype(length)));
        at += length;
    }
    return protocols;
}

} // namespace

struct tls_listener::state {
    std::unique_ptr<httplib::SSLServer> server;
    // Has to be joined before the state is destroyed, since destroying a joinable std::thread ends
    // the process.
    std::thread thread;
    int port = -1;
    bool takes_h2 = true;
    bool stopped = false;
    std::atomic<int> connections{0};

    // Guards the members below it, which server threads and the test both use. takes_h2 is read
    // without it because it is set before the thread starts.
    mutable std::mutex mutex;
    std::vector<tls_request> requests;
    bool keeps_requests = true;
    int request_count = 0;
    responder answer;
    int handshakes = 0;
    QList<QByteArrayList> offered;
    QByteArrayList selected;

    static int on_client_hello(SSL* ssl, int*, void* self)
    {
        // A HelloRetryRequest brings a second ClientHello on the same handshake.
        if (SSL_get_ex_data(ssl, seen_index()))
            return SSL_CLIENT_HELLO_SUCCESS;
        SSL_set_ex_data(ssl, seen_index(), self);
        const unsigned char* data = nullptr;
        size_t size = 0;
        QByteArrayList protocols;
        // A client without ALPN adds an empty list, so offered keeps one entry for each counted
        // handshake.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation,
                                      &data, &size) == 1)
            protocols = alpn_list(data, size);
        auto* s = static_cast<state*>(self);
        std::lock_guard lock(s->mutex);
        ++s->handshakes;
        s->offered.append(protocols);
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    // The outer loop goes over the listener's own preference, so h2 wins even when the client
    // lists http/1.1 first. Unlike the raw extension in alpn_list(), the list here has no two-byte
    // total in front.
    static int on_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                       const unsigned char* in, unsigned int in_length, void* self)
    {
        auto* s = static_cast<state*>(self);
        for (const QByteArray wanted : {QByteArray("h2"), QByteArray("http/1.1")}) {
            if (wanted == "h2" && !s->takes_h2)
                continue;
            const unsigned char* at = in;
            const unsigned char* end = in + in_length;
            while (at < end) {
                const unsigned int length = *at++;
                if (length > unsigned(end - at))
                    break;
                // The answer points into the client's list, not into wanted, which is gone once
                // this function returns.
                if (QByteArrayView(reinterpret_cast<const char*>(at), length) == wanted) {
                    *out = at;
                    *out_length = static_cast<unsigned char>(length);
                    std::lock_guard lock(s->mutex);
                    s->selected.append(wanted);
                    return SSL_TLSEXT_ERR_OK;
                }
                at += length;
            }
        }
        // The handshake goes on without an agreed protocol, and selected gets no entry.
        return SSL_TLSEXT_ERR_NOACK;
    }

    void serve(const httplib::Request& request, httplib::Response& response)
    {
        tls_request seen;
        seen.connection = closing_task_queue::current_connection();
        seen.method = QByteArray::fromStdString(request.method);
        seen.path = QByteArray::fromStdString(request.path);
        seen.version = QByteArray::fromStdString(request.version);
        for (const auto& [name, value] : request.headers) {
            // cpp-httplib can put these four into the header list itself, from the socket's
            // addresses; they are not what the client sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            seen.headers.append(
                {QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
        }
        seen.body = QByteArray::fromStdString(request.body);
        responder respond;
        {
            // The request is recorded before the responder runs, so a responder that calls
            // requests() finds its own request there. The responder is copied and called after the
            // lock is released; called under it, any use of the listener's locking methods would
            // deadlock.
            std::lock_guard lock(mutex);
            ++request_count;
            if (keeps_requests)
                requests.push_back(seen);
            respond = answer;
        }
        const tls_answer reply = respond ? respond(seen) : tls_answer{};
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            response.set_header(name.toStdString(), value.toStdString());
        response.set_content(reply.body.toStdString(), reply.content_type.toStdString());
    }
};

tls_listener::tls_listener(const QString& certificate_chain, const QString& key, bool takes_h2)
    : state_(std::make_unique<state>())
{
    state* s = state_.get();
    s->takes_h2 = takes_h2;
    const std::string chain_path = QFile::encodeName(certificate_chain).toStdString();
    const std::string key_path = QFile::encodeName(key).toStdString();
    // Runs inside the SSLServer constructor, so the references to the local paths hold. A false
    // result makes is_valid() false, and the listener is left with port -1 and no thread.
    s->server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        SSL_CTX_set_client_hello_cb(&context, &state::on_client_hello, s);
        SSL_CTX_set_alpn_select_cb(&context, &state::on_alpn, s);
        return SSL_CTX_use_certificate_chain_file(&context, chain_path.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&context, key_path.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&context) == 1;
    });
    if (!s->server->is_valid())
        return;
    stop_at_once(*s->server, s->port, s->connections);
    // cpp-httplib closes a connection after this many requests; a low limit would add reconnects
    // to connection_count().
    s->server->set_keep_alive_max_count(1000000);
    s->server->set_tcp_nodelay(true);
    const auto serve = [s](const httplib::Request& request, httplib::Response& response) {
        s->serve(request, response);
    };
    s->server->Get(".*", serve);
    s->server->Post(".*", serve);
    // A POST without Content-Length (libcurl following a redirect of one)
    // would otherwise get a 400 before any handler.
    s->server->set_pre_routing_handler(
        [s](const httplib::Request& request, httplib::Response& response) {
            // Handled ends the routing, so serve() runs once for a request whichever way it comes
            // in.
            if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding") ||
                request.method == "GET")
                return httplib::Server::HandlerResponse::Unhandled;
            s->serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    s->port = s->server->bind_to_any_port("127.0.0.1");
    if (s->port <= 0)
        return;
    s->thread = std::thread([s] { s->server->listen_after_bind(); });
    // stop() before the server runs would not be seen by it.
    for (int i = 0; i < 5000 && !s->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

tls_listener::~tls_listener()
{
    stop();
}

bool tls_listener::started() const
{
    // Turns false once stop() has joined the thread, while port() still gives the old number.
    return state_->port > 0 && state_->thread.joinable();
}

quint16 tls_listener::port() const
{
    return state_->port > 0 ? quint16(state_->port) : 0;
}

QString tls_listener::url(const QString& path, const QString& host) const
{
    // The path goes in last because a later arg() would take an escape in it, such as %20, for a
    // place marker.
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port()).arg(path);
}

void tls_listener::set_responder(responder answer)
{
    // A request that has already copied the previous responder is still answered by it.
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
}

std::vector<tls_request> tls_listener::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int tls_listener::request_count() const
{
    std::lock_guard lock(state_->mutex);
    return state_->request_count;
}

void tls_listener::set_keeps_requests(bool keeps)
{
    std::lock_guard lock(state_->mutex);
    state_->keeps_requests = keeps;
}

int tls_listener::connection_count() const
{
    return state_->connections;
}

int tls_listener::handshake_count() const
{
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

QList<QByteArrayList> tls_listener::offered_protocols() const
{
    std::lock_guard lock(state_->mutex);
    return state_->offered;
}

QByteArrayList tls_listener::selected_protocols() const
{
    std::lock_guard lock(state_->mutex);
    return state_->selected;
}

void tls_listener::stop()
{
    if (state_->stopped)
        return;
    // The flag has no lock, so calls to stop() must not overlap. A listener that never got its
    // thread has nothing to join.
    state_->stopped = true;
    if (state_->thread.joinable()) {
        state_->server->stop();
        state_->thread.join();
    }
}

} // namespace vex_test
