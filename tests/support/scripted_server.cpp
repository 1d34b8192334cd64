/*
 * Plays a scripted HTTP/1.1 peer over plain sockets, so that cut-off bodies, pauses and silence
 * reach a client as the test wrote them. One thread accepts connections and gives each a thread of
 * its own, which reads a request, records it, chooses an answer and plays its steps. An answer is
 * just a list of steps; building one sends nothing. mutex_ guards the records, the answers and the
 * list of open sockets. stop() wakes threads blocked in poll through a pipe, and descriptors they
 * share are closed only after the threads are joined.
 */
#include "tests/support/scripted_server.h"

#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vex_test {

namespace {

// The CRC-32 that a gzip trailer needs, worked out bit by bit from the low end. 0u - (crc & 1u) is
// all ones when the low bit is set and zero otherwise, so the polynomial is mixed in without a
// branch. Empty data gives 0.
quint32 crc32_of(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Gives the same bytes on any host: 5 becomes 05 00 00 00, the order gzip uses in its trailer.
QByteArray little_endian(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// A send may take just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished client into an error return; otherwise SIGPIPE could end the test process. A
// client that stops reading blocks this until stop() shuts the socket down.
bool send_all(int socket, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

QByteArray trimmed_value(const QByteArray& line, qsizetype colon)
{
    return line.mid(colon + 1).trimmed();
}

} // namespace

bool scripted_request::has_header(QByteArrayView name) const
{
    return header_count(name) > 0;
}

// Counts repeats, which header() hides because it returns the first match alone.
int scripted_request::header_count(QByteArrayView name) const
{
    int count = 0;
    for (const auto& [key, value] : headers)
        count += key.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return count;
}

QByteArray scripted_request::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

scripted_response& scripted_response::send(const QByteArray& bytes)
{
    steps_.push_back({step::kind::send, bytes, 0});
    return *this;
}

// Ten bytes in pieces of 4 become send 4, pause, send 4, pause, send 2: no pause comes before the
// first piece or after the last. piece must be above zero, since the loop advances by it.
scripted_response& scripted_response::trickle(const QByteArray& bytes, qsizetype piece,
                                              int pause_ms)
{
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            pause(pause_ms);
        send(bytes.mid(at, piece));
    }
    return *this;
}

scripted_response& scripted_response::pause(int ms)
{
    steps_.push_back({step::kind::pause, {}, ms});
    return *this;
}

scripted_response& scripted_response::stall(int max_ms)
{
    steps_.push_back({step::kind::stall, {}, max_ms});
    return *this;
}

scripted_response& scripted_response::close()
{
    steps_.push_back({step::kind::close, {}, 0});
    return *this;
}

// content_length is written as given and never compared with a body, which lets close_mid_body and
// stall_mid_body promise more than they send.
QByteArray http_head(int status, qsizetype content_length, const QList<QByteArray>& header_lines)
{
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) + "\r\n";
    for (const QByteArray& line : header_lines)
        head += line + "\r\n";
    head += "Content-Length: " + QByteArray::number(content_length) + "\r\n\r\n";
    return head;
}

scripted_response scripted_response::reply(int status, const QByteArray& body,
                                           const QList<QByteArray>& header_lines)
{
    return scripted_response().send(http_head(status, body.size(), header_lines) + body);
}

scripted_response scripted_response::redirect(int status, const QByteArray& location)
{
    return reply(status, "moved", {"Location: " + location});
}

scripted_response scripted_response::gzip_reply(const QByteArray& plain_body)
{
    return reply(200, gzip_encoded(plain_body), {"Content-Encoding: gzip"});
}

scripted_response scripted_response::deflate_reply(const QByteArray& plain_body)
{
    return reply(200, deflate_encoded(plain_body), {"Content-Encoding: deflate"});
}

scripted_response scripted_response::close_before_status()
{
    return scripted_response().close();
}

// With a body of 100 bytes and sent at 40, the client is promised 100, gets 40 and then sees the
// connection end.
scripted_response scripted_response::close_mid_body(int status, const QByteArray& body,
                                                    qsizetype sent)
{
    return scripted_response().send(http_head(status, body.size()) + body.left(sent)).close();
}

scripted_response scripted_response::stall_before_status(int max_ms)
{
    return scripted_response().stall(max_ms);
}

scripted_response scripted_response::stall_mid_body(int status, const QByteArray& body,
                                                    qsizetype sent, int max_ms)
{
    return scripted_response().send(http_head(status, body.size()) + body.left(sent)).stall(max_ms);
}

// HTTP's "deflate" is the zlib format, which is what qCompress writes after
// its four-byte length prefix.
QByteArray deflate_encoded(const QByteArray& plain)
{
    return qCompress(plain, 9).mid(4);
}

// Rewraps the deflate data: the zlib framing of 2 + 4 bytes goes, and a ten-byte gzip header and
// an eight-byte trailer take its place.
QByteArray gzip_encoded(const QByteArray& plain)
{
    const QByteArray zlib_stream = deflate_encoded(plain);
    // Without the zlib stream's 2-byte header and 4-byte Adler-32 trailer.
    const QByteArray raw = zlib_stream.mid(2, zlib_stream.size() - 6);
    static const char header[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
    // The header contains zero bytes, so its length is passed explicitly. The trailer holds the
    // CRC and then the size of the plain data, of which gzip keeps the low 32 bits.
    return QByteArray(header, sizeof header) + raw + little_endian(crc32_of(plain)) +
           little_endian(static_cast<quint32>(plain.size()));
}

scripted_server::scripted_server() : default_(scripted_response::reply(200))
{
    if (::pipe(wake_pipe_) != 0)
        throw std::runtime_error("scripted_server: pipe failed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads back which it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("scripted_server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last, as the loop uses the listener and the pipe. Clients may connect even before it
    // runs, because the kernel queues them once listen has succeeded.
    acceptor_ = std::thread([this] { accept_loop(); });
}

scripted_server::~scripted_server()
{
    stop();
}

QString scripted_server::url(const QString& path) const
{
    // The path goes in last, so an escape such as %20 in it is not taken for a place marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

void scripted_server::push(const scripted_response& response)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(response);
}

void scripted_server::set_default(const scripted_response& response)
{
    std::lock_guard lock(mutex_);
    default_ = response;
}

void scripted_server::set_responder(responder answer)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(answer);
}

// The index of later requests starts at 0 again, as it is taken from the size of this list. Queued
// answers and the connection count stay.
void scripted_server::forget_requests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<scripted_request> scripted_server::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int scripted_server::request_count() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

int scripted_server::connection_count() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

bool scripted_server::wait_for_requests(int count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock before any waiting, so requests that came in earlier
    // count, and a spurious wake-up does no harm.
    return arrived_.wait_for(lock, limit,
                             [&] { return static_cast<int>(requests_.size()) >= count; });
}

// A second call returns at once. Not to be called from a responder: that runs on a connection
// thread, which this function joins.
void scripted_server::stop()
{
    {
        // The lock is released before the joins below; connection threads need it to finish, so
        // holding it would deadlock.
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        // Unblocks sends to clients that stopped reading.
        for (const int socket : open_sockets_)
            ::shutdown(socket, SHUT_RDWR);
    }
    // No thread reads this byte, so the pipe stays readable and the one write wakes every poll,
    // including those that begin later.
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe_[1], &wake, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    // The acceptor has ended, so no thread is added any more.
    for (std::thread& thread : connection_threads_)
        thread.join();
    ::close(listener_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void scripted_server::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at their initial 0, so the loop falls through to
        // another round.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        // Held from the test of stopping_ until the thread is stored. Either stop() finds the
        // socket in open_sockets_ and shuts it down, or this loop sees stopping_ and closes it.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(socket);
            return;
        }
        const int connection = ++connections_;
        open_sockets_.push_back(socket);
        connection_threads_.emplace_back([this, socket, connection] { serve(socket, connection); });
    }
}

scripted_response scripted_server::answer_for(const scripted_request& request)
{
    responder answer;
    {
        // The responder is copied under the lock but called without it, so it may itself use
        // push() or requests(). Several connection threads can be inside it at once.
        std::lock_guard lock(mutex_);
        answer = responder_;
    }
    if (answer) {
        if (std::optional<scripted_response> scripted = answer(request))
            return *scripted;
    }
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return default_;
    scripted_response next = queue_.front();
    queue_.pop_front();
    return next;
}

void scripted_server::serve(int socket, int connection)
{
    using clock = std::chrono::steady_clock;
    // Lives as long as the connection: bytes that arrive beyond one request are kept as the start
    // of the next.
    QByteArray buffer;

    // Waits for `socket` to become readable; false on stop, time-out or
    // poll failure.
    auto wait = [&](int timeout_ms) {
        pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {socket, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        // A client that hung up also counts as readable; the recv that follows then returns 0 and
        // ends the connection.
        return ready > 0 && fds[0].revents == 0;
    };
    auto receive_more = [&] {
        if (!wait(-1))
            return false;
        char chunk[65536];
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, got);
        return true;
    };
    auto read_request = [&]() -> std::optional<scripted_request> {
        qsizetype head_end;
        while ((head_end = buffer.indexOf("\r\n\r\n")) < 0) {
            if (!receive_more())
                return std::nullopt;
        }
        scripted_request request;
        const QList<QByteArray> lines = buffer.left(head_end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        request.method = request_line.value(0);
        request.target = request_line.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), trimmed_value(line, colon)});
        }
        // With the blank line found at offset 50 and a Content-Length of 10, the request is 50 + 4
        // + 10 = 64 bytes. Without that header the value reads as 0 and the body is empty.
        const qsizetype total = head_end + 4 + request.header("Content-Length").toLongLong();
        // A client that sent this header may hold its body back until told to go on. When the body
        // is already here, the interim answer is left out.
        if (buffer.size() < total &&
            request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
            const QByteArray go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            send_all(socket, go_on.constData(), go_on.size());
        }
        while (buffer.size() < total) {
            if (!receive_more())
                return std::nullopt;
        }
        request.bytes = buffer.left(total);
        request.body = request.bytes.mid(head_end + 4);
        buffer.remove(0, total);
        request.connection = connection;
        request.received_at = clock::now();
        return request;
    };

    bool open = true;
    while (open) {
        std::optional<scripted_request> request = read_request();
        if (!request)
            break;
        {
            // Recorded before it is answered, so a test that has its response also finds the
            // request in requests(). Taking the index under the same lock makes it match the
            // position in the list.
            std::lock_guard lock(mutex_);
            request->index = static_cast<int>(requests_.size());
            requests_.push_back(*request);
        }
        arrived_.notify_all();
        const scripted_response response = answer_for(*request);
        for (const scripted_response::step& step : response.steps()) {
            using kind = scripted_response::step::kind;
            if (step.what == kind::send) {
                open = send_all(socket, step.bytes.constData(), step.bytes.size());
            } else if (step.what == kind::pause) {
                pollfd wake{wake_pipe_[0], POLLIN, 0};
                // Zero means the time passed undisturbed. The byte from stop() makes poll return
                // 1, which ends the connection. The client's socket is not watched here.
                open = ::poll(&wake, 1, step.ms) == 0;
            } else if (step.what == kind::stall) {
                // A fixed deadline, because data from the client ends a wait early and must not
                // extend the stall. Such data is read and dropped, so that the client's hang-up is
                // noticed.
                const auto deadline = clock::now() + std::chrono::milliseconds(step.ms);
                char chunk[4096];
                while (clock::now() < deadline) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - clock::now());
                    // The cast rounds down, so 0.4 ms left would become 0 and poll would return at
                    // once, over and over. Adding 1 makes it wait.
                    if (!wait(static_cast<int>(left.count()) + 1) ||
                        ::recv(socket, chunk, sizeof chunk, 0) <= 0)
                        break;
                }
                open = false;
            } else {
                open = false;
            }
            if (!open)
                break;
        }
    }
    {
        // Taken off the list before the close: the kernel may reuse the number straight away, and
        // stop() would then shut down some other socket.
        std::lock_guard lock(mutex_);
        open_sockets_.erase(std::remove(open_sockets_.begin(), open_sockets_.end(), socket),
                            open_sockets_.end());
    }
    ::close(socket);
}

quint16 refused_port()
{
    auto server = std::make_unique<scripted_server>();
    const quint16 port = server->port();
    // Destroying the server closes its listener, so connections to the port are refused until
    // something else binds it.
    server.reset();
    return port;
}

} // namespace vex_test
