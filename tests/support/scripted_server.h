#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vex_test {

// One request as the server received it.
struct scripted_request {
    int index = 0;      // 0 for the first request the server received
    int connection = 0; // 1 for the first connection the server accepted
    std::chrono::steady_clock::time_point received_at;
    QByteArray bytes; // head and body, exactly as they arrived
    QByteArray method;
    QByteArray target; // path and query as written in the request line
    QList<std::pair<QByteArray, QByteArray>> headers; // in arrival order, values trimmed
    QByteArray body;

    bool has_header(QByteArrayView name) const;
    int header_count(QByteArrayView name) const;
    // First value of the named header (case-insensitive); empty when absent.
    QByteArray header(QByteArrayView name) const;
};

// What the server does with one request: steps run in order on its
// connection. Unless a step closes it, the connection then waits for the
// next request (keep-alive).
class scripted_response {
  public:
    struct step {
        enum class kind { send, pause, stall, close } what = kind::send;
        QByteArray bytes;
        int ms = 0;
    };

    scripted_response& send(const QByteArray& bytes);
    // Sends `bytes` in pieces of `piece` bytes with `pause_ms` between them.
    scripted_response& trickle(const QByteArray& bytes, qsizetype piece, int pause_ms);
    scripted_response& pause(int ms);
    // Sends nothing until the client goes away, the server stops or
    // `max_ms` passes; then closes the connection.
    scripted_response& stall(int max_ms = 30000);
    scripted_response& close();

    // A complete answer with Content-Length; `header_lines` without CRLF.
    static scripted_response reply(int status, const QByteArray& body = {},
                                   const QList<QByteArray>& header_lines = {});
    static scripted_response redirect(int status, const QByteArray& location);
    static scripted_response gzip_reply(const QByteArray& plain_body);
    static scripted_response deflate_reply(const QByteArray& plain_body);
    static scripted_response close_before_status();
    // Announces the whole body, sends its first `sent` bytes, then closes.
    static scripted_response close_mid_body(int status, const QByteArray& body, qsizetype sent);
    static scripted_response stall_before_status(int max_ms = 30000);
    // Announces the whole body, sends its first `sent` bytes, then stalls.
    static scripted_response stall_mid_body(int status, const QByteArray& body, qsizetype sent,
                                            int max_ms = 30000);

    const std::vector<step>& steps() const { return steps_; }

  private:
    std::vector<step> steps_;
};

// Status line and header of an answer, ending with the blank line.
QByteArray http_head(int status, qsizetype content_length,
                     const QList<QByteArray>& header_lines = {});
QByteArray gzip_encoded(const QByteArray& plain);
QByteArray deflate_encoded(const QByteArray& plain);

// A raw-socket HTTP/1.1 server on 127.0.0.1 with a kernel-chosen port, on
// threads of its own (one per connection). Each request is answered by the
// responder if it gives an answer, else by the next queued answer, else by
// the default answer (200 with an empty body unless set otherwise).
class scripted_server {
  public:
    using responder = std::function<std::optional<scripted_response>(const scripted_request&)>;

    scripted_server();
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    QString url(const QString& path = QStringLiteral("/")) const;

    void push(const scripted_response& response);
    void set_default(const scripted_response& response);
    void set_responder(responder answer);

    std::vector<scripted_request> requests() const;
    // The requests seen so far are no longer counted.
    void forget_requests();
    int request_count() const;
    int connection_count() const;
    // For callers that do not block on the exchange themselves.
    bool wait_for_requests(int count, std::chrono::milliseconds limit) const;

    // Ends every connection and joins the threads; the destructor calls it.
    void stop();

  private:
    void accept_loop();
    void serve(int socket, int connection);
    scripted_response answer_for(const scripted_request& request);

    int listener_ = -1;
    int wake_pipe_[2] = {-1, -1};
    quint16 port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    bool stopping_ = false;
    std::vector<scripted_request> requests_;
    std::deque<scripted_response> queue_;
    scripted_response default_;
    responder responder_;
    int connections_ = 0;
    std::vector<std::thread> connection_threads_;
    std::vector<int> open_sockets_;
    std::thread acceptor_;
};

// A port on which nothing listens: bound, read back and released.
quint16 refused_port();

} // namespace vex_test
