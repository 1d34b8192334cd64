#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vex_test {

// A throw-away certificate authority and server certificates made with the
// openssl tool (scripts/make-demo-certificates) in a temporary folder:
// ca.pem, server.pem and server.key for 127.0.0.1 and localhost, and with the
// same key wrong-host.pem, expired.pem and unknown-ca.pem (signed by other-ca.pem).
class test_certificates {
  public:
    test_certificates();

    bool made() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString folder() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.filePath(name); }

  private:
    QTemporaryDir dir_;
    QString error_;
};

// One request as the listener decrypted it.
struct tls_request {
    int connection = 0; // 1 for the first connection accepted
    QByteArray method;
    QByteArray path;
    QByteArray version; // "HTTP/1.1"
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    bool has_header(QByteArrayView name) const;
    // First value of the named header (case-insensitive); empty when absent.
    QByteArray header(QByteArrayView name) const;
};

struct tls_answer {
    int status = 200;
    QByteArray body = "ok";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray content_type = "text/plain";
};

// An HTTPS server on 127.0.0.1 with a kernel-chosen port and the given
// certificate chain and key, on threads of its own. Over ALPN it takes "h2"
// whenever a client offers it (and then cannot understand that client)
// unless told not to, else "http/1.1". Connections are kept open for 30 s
// between requests.
class tls_listener {
  public:
    using responder = std::function<tls_answer(const tls_request&)>;

    tls_listener(const QString& certificate_chain, const QString& key, bool takes_h2 = true);
    ~tls_listener();
    tls_listener(const tls_listener&) = delete;
    tls_listener& operator=(const tls_listener&) = delete;

    bool started() const;
    quint16 port() const;
    // "https://<host>:<port>" followed by `path`.
    QString url(const QString& path = QStringLiteral("/"),
                const QString& host = QStringLiteral("127.0.0.1")) const;

    // Answers every request; without one, 200 "ok".
    void set_responder(responder answer);

    std::vector<tls_request> requests() const;
    int request_count() const;
    // Whether requests() keeps each request seen from now on (it does unless
    // told not to); they are counted either way. A benchmark's hundreds of
    // thousands would otherwise grow without end.
    void set_keeps_requests(bool keeps);
    // TCP connections accepted, handshakes done or not.
    int connection_count() const;
    // ClientHellos seen, one per handshake attempt.
    int handshake_count() const;
    // The protocols each ClientHello offered over ALPN, in order.
    QList<QByteArrayList> offered_protocols() const;
    // What the listener chose over ALPN, one entry per handshake that offered any.
    QByteArrayList selected_protocols() const;

    // Ends every connection and joins the threads; the destructor calls it.
    void stop();

    struct state;

  private:
    std::unique_ptr<state> state_;
};

} // namespace vex_test
