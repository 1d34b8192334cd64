#include "tools/demo-portal/portal.h"

#include "tools/demo-portal/order_set.h"

#include <json/json.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

// Debian's library is built with it; the header must agree, or SSLServer is
// missing and the classes' layouts differ from the library's.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib needs CPPHTTPLIB_OPENSSL_SUPPORT here (pkg-config cpp-httplib gives it)"
#endif

namespace {

const char home_path[] = "/ass/index/home";
const char load_process_path[] = "/ass/outerOrder/load-process";
const char session_cookie[] = "ASSSESSION";
const char html_type[] = "text/html; charset=utf-8";
const char json_type[] = "application/json;charset=UTF-8";

// The server library numbers nothing and hands a connection's requests to
// one worker thread in turn, so the worker remembers its connection.
thread_local long current_connection = 0;

class connection_queue : public httplib::TaskQueue {
  public:
    explicit connection_queue(int port) : port_(port), pool_(16) {}

    void enqueue(std::function<void()> serve) override
    {
        const long number = ++count_;
        pool_.enqueue([serve = std::move(serve), number] {
            current_connection = number;
            serve();
            current_connection = 0;
        });
    }

    void shutdown() override;

  private:
    int port_;
    httplib::ThreadPool pool_;
    std::atomic<long> count_{0};
};

// The server library keeps its sockets to itself; this finds the process's
// accepted connections by their addresses. remote_port -1: all of them.
void shut_down_connections(int local_port, int remote_port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd == dirfd(dir))
            continue;
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
            continue;
        length = sizeof peer;
        if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue; // the listening socket
        if (remote_port < 0 || ntohs(peer.sin_port) == remote_port)
            ::shutdown(int(fd), SHUT_RDWR);
    }
    closedir(dir);
}

// Kept-alive connections would otherwise hold their workers until the
// keep-alive time runs out.
void connection_queue::shutdown()
{
    shut_down_connections(port_, -1);
    pool_.shutdown();
}

std::string html_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string form_decode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
                   std::isxdigit((unsigned char)text[i + 2])) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The raw pieces between '&', in body order, empty ones included.
std::vector<std::string> split_form(const std::string& body)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = body.find('&', start);
        pieces.push_back(
            body.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

// name=value pairs, names and values decoded.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& pair : split_form(body)) {
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        pairs.emplace_back(form_decode(pair.substr(0, equals)),
                           equals == std::string::npos ? std::string()
                                                       : form_decode(pair.substr(equals + 1)));
    }
    return pairs;
}

std::string form_value(const std::vector<std::pair<std::string, std::string>>& form,
                       const std::string& name)
{
    for (const auto& [key, value] : form)
        if (key == name)
            return value;
    return {};
}

// The password of a sign-in never reaches the log.
std::string mask_password(const std::string& body)
{
    std::string out;
    for (std::string pair : split_form(body)) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos && form_decode(pair.substr(0, equals)) == "passwd")
            pair = pair.substr(0, equals + 1) + "***";
        out += pair;
        out += '&';
    }
    out.pop_back();
    return out;
}

std::string new_token()
{
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0)
            filled += std::size_t(got);
        else if (errno != EINTR)
            std::abort(); // no randomness: no guessable session tokens either
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

std::string utc_now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
             1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

std::string page(const std::string& title, const std::string& session_name, const std::string& body)
{
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           title +
           "</title>\n<style>body{font-family:sans-serif;margin:3em}label{display:block;margin-top:"
           "1em}.message{color:#b00}</style>\n<script>window.SESSIONUSERNAME='" +
           session_name + "';</script>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

std::string login_page(const std::string& message, const std::string& mobile)
{
    std::string body = "<h1>ETC 客服系统（演示）</h1>\n"
                       "<form id=\"loginForm\" method=\"post\" action=\"/ass/login\">\n";
    if (!message.empty())
        body += "<p class=\"message\" id=\"message\">" + html_escape(message) + "</p>\n";
    body += "<label for=\"mobile\">手机号</label>\n"
            "<input id=\"mobile\" name=\"mobile\" type=\"text\" value=\"" +
            html_escape(mobile) +
            "\">\n"
            "<label for=\"passwd\">密码</label>\n"
            "<input id=\"passwd\" name=\"passwd\" type=\"password\">\n"
            "<p><button id=\"login\" type=\"submit\">登录</button></p>\n"
            "</form>\n";
    return page("登录 - ETC 客服系统", "", body);
}

std::string home_page(const std::string& name)
{
    const std::string escaped = html_escape(name);
    return page("首页 - ETC 客服系统", escaped,
                "<h1>ETC 客服系统（演示）</h1>\n<p>当前用户：<span id=\"userName\">" + escaped +
                    "</span></p>\n<p><a href=\"/ass/logout\">退出登录</a></p>\n");
}

Json::Value fee_or_null(bool present, double value)
{
    return present ? Json::Value(value) : Json::Value(Json::nullValue);
}

Json::Value order_row(const demo_order& order)
{
    static const char* const provinces[] = {"北京", "天津", "河北", "山东", "江苏", "广东", "四川"};
    static const char* const plates[] = {"京A", "津B", "冀C", "鲁D", "苏E", "粤F", "川G"};
    static const char* const titles[] = {"通行费争议", "ETC卡挂失", "OBU设备故障", "退费申请",
                                         "发票开具",   "车型不符",  "重复扣费"};
    const int mix = int((order.day + order.index) % 7 + 7) % 7;
    int year, month, day;
    civil_from_days(order.day, year, month, day);
    char code[32], plate[32];
    std::snprintf(code, sizeof code, "GD%04d%02d%02d%02d", year, month, day, order.index + 1);
    std::snprintf(plate, sizeof plate, "%s%05d", plates[mix],
                  int((order.day * 37 + order.index * 101) % 100000 + 100000) % 100000);
    const int status = 1 + mix % 5;
    const bool finished = status == 5;

    Json::Value row(Json::objectValue);
    row["operation"] = "查看";
    row["id"] = std::to_string(order.day * 10 + order.index);
    row["code"] = code;
    row["title"] = titles[order.index];
    row["escapeCode"] = "TS" + std::to_string(1000 + mix * 11);
    row["vehicleId"] = plate;
    row["createProvinceName"] = provinces[mix];
    row["createOrgName"] = std::string(provinces[mix]) + "ETC客服中心";
    row["createTime"] = format_order_time(order.created);
    row["timeoutNum"] = order.index % 3;
    row["hangUp"] = mix % 2;
    row["offlinePay"] = (mix + 1) % 2;
    row["type"] = 1 + order.index % 4;
    row["status"] = status;
    row["vehicleType"] = 1 + mix % 3;
    row["passCount"] = 1 + (mix + order.index) % 9;
    row["finishTime"] = finished ? Json::Value(format_order_time(order.created + 2 * 3600))
                                 : Json::Value(Json::nullValue);
    row["issuerFee"] = fee_or_null(mix % 2 == 0, 12.5 + mix);
    row["clientFee"] = fee_or_null(mix % 3 == 0, 30.0);
    row["otherFee"] = fee_or_null(false, 0);
    row["entryFee"] = fee_or_null(order.index % 2 == 1, 5.0 * (order.index + 1));
    row["auditProgress"] = finished ? Json::Value("已审核") : Json::Value(Json::nullValue);
    row["unitProgress"] = status >= 3 ? Json::Value("处理中") : Json::Value(Json::nullValue);
    return row;
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

constexpr std::size_t max_request_body = 1 << 20;
constexpr std::time_t slow_client_timeout_s = 60;

long positive_or(const std::string& text, long fallback, long max)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= max ? value : fallback;
}

std::unique_ptr<httplib::Server> make_server(const portal_options& options, std::string& error)
{
    if (options.tls_certificate.empty())
        return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(&context, options.tls_certificate.c_str()) != 1) {
            error = "cannot load the certificate chain " + options.tls_certificate;
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(&context, options.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&context) != 1) {
            error = "cannot load the key " + options.tls_key + " of " + options.tls_certificate;
            return false;
        }
        return true;
    });
    if (!server->is_valid() && error.empty())
        error = "cannot set up TLS";
    return server;
}

} // namespace

demo_portal::demo_portal(portal_options options, request_log& log)
    : options_(std::move(options)), log_(log), server_(make_server(options_, setup_error_))
{
    // The program pauses six seconds between queries on one connection.
    server_->set_keep_alive_timeout(60);
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    // The library's 5 s would drop a client slowed down by a loaded machine
    // or a sanitizer in the middle of its request.
    server_->set_read_timeout(slow_client_timeout_s, 0);
    server_->set_write_timeout(slow_client_timeout_s, 0);
    // No request of the program comes near this; a bigger body is refused
    // (413) instead of being gathered in memory.
    server_->set_payload_max_length(max_request_body);
    server_->new_task_queue = [this] { return new connection_queue(port_); };

    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
        this->serve(request, response);
    };
    // Bodies are read here rather than by the server library, so that one
    // without a length (chunked) meets the same bound as one that announces
    // it: past the bound the rest is read and dropped, and the answer is 413.
    const auto serve_with_body = [this](const httplib::Request& request,
                                        httplib::Response& response,
                                        const httplib::ContentReader& read_body) {
        httplib::Request whole = request;
        bool too_big = false;
        const bool complete = read_body([&](const char* data, std::size_t size) {
            too_big = too_big || size > max_request_body - whole.body.size();
            if (!too_big)
                whole.body.append(data, size);
            return true;
        });
        if (too_big || response.status == 413)
            response.status = 413;
        else if (!complete)
            response.status = 400;
        else
            this->serve(whole, response);
    };
    server_->Get(".*", serve);
    server_->Post(".*", serve_with_body);
    server_->Put(".*", serve_with_body);
    server_->Patch(".*", serve_with_body);
    server_->Delete(".*", serve_with_body);
    server_->Options(".*", serve);
    // A request without Content-Length or Transfer-Encoding has no body, but
    // the server library answers such a POST with 400 before any handler.
    // libcurl sends one when it follows a redirect of a POST.
    server_->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            const bool framed =
                request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
            if (framed || request.method == "GET" || request.method == "HEAD" ||
                request.method == "OPTIONS")
                return httplib::Server::HandlerResponse::Unhandled;
            this->serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
}

int demo_portal::bind()
{
    const char host[] = "127.0.0.1";
    if (!setup_error_.empty())
        port_ = -1;
    else if (options_.port == 0)
        port_ = server_->bind_to_any_port(host);
    else
        port_ = server_->bind_to_port(host, options_.port) ? options_.port : -1;
    return port_;
}

void demo_portal::run()
{
    server_->listen_after_bind();
}

void demo_portal::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_->stop();
}

void demo_portal::serve(const httplib::Request& request, httplib::Response& response)
{
    static const std::pair<const char*, handler> routes[] = {
        {home_path, &demo_portal::home},
        {"/ass/login", &demo_portal::sign_in},
        {"/ass/logout", &demo_portal::sign_out},
        {load_process_path, &demo_portal::load_process},
        {"/", &demo_portal::root},
    };
    handler what = &demo_portal::not_found;
    for (const auto& [path, route] : routes)
        if (request.path == path)
            what = route;
    const long number = record(request);
    (this->*what)(request, response, number);
    // As a portal restarted under a running client: the session is gone.
    if (number != 0 && number == options_.end_session_after) {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.clear();
    }
}

long demo_portal::record(const httplib::Request& request)
{
    Json::Value headers(Json::arrayValue);
    for (const auto& [name, value] : request.headers) {
        // Added by the server library itself, not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
            continue;
        headers.append(to_valid_utf8(name + ": " + value));
    }
    Json::Value entry(Json::objectValue);
    entry["time"] = utc_now();
    entry["connection"] = Json::Int64(current_connection);
    entry["remote_port"] = request.remote_port;
    entry["method"] = to_valid_utf8(request.method);
    entry["target"] = to_valid_utf8(request.target);
    entry["path"] = to_valid_utf8(request.path);
    entry["version"] = to_valid_utf8(request.version);
    entry["headers"] = headers;
    entry["body"] =
        to_valid_utf8(request.path == "/ass/login" ? mask_password(request.body) : request.body);

    std::lock_guard<std::mutex> lock(mutex_);
    long number = 0;
    if (request.path == load_process_path)
        number = ++load_process_count_;
    entry["load_process"] = number ? Json::Value(Json::Int64(number)) : Json::Value();
    log_.write(entry);
    return number;
}

std::string demo_portal::session_token(const httplib::Request& request) const
{
    const std::string prefix = std::string(session_cookie) + "=";
    const std::size_t count = request.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        std::size_t start = 0;
        while (start < header.size()) {
            std::size_t end = header.find(';', start);
            if (end == std::string::npos)
                end = header.size();
            std::string cookie = header.substr(start, end - start);
            cookie.erase(0, cookie.find_first_not_of(' '));
            if (cookie.rfind(prefix, 0) == 0)
                return cookie.substr(prefix.size());
            start = end + 1;
        }
    }
    return {};
}

bool demo_portal::has_session(const httplib::Request& request) const
{
    const std::string token = session_token(request);
    std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && sessions_.count(token) > 0;
}

void demo_portal::home(const httplib::Request& request, httplib::Response& response, long)
{
    response.set_content(has_session(request) ? home_page(options_.name) : login_page("", ""),
                         html_type);
}

void demo_portal::sign_in(const httplib::Request& request, httplib::Response& response, long)
{
    if (request.method != "POST") {
        response.set_redirect(home_path, 302);
        return;
    }
    const auto form = parse_form(request.body);
    const std::string mobile = form_value(form, "mobile");
    if (mobile != options_.mobile || form_value(form, "passwd") != options_.password) {
        response.set_content(login_page("手机号或密码错误", mobile), html_type);
        return;
    }
    const std::string token = new_token();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.insert(token);
    }
    response.set_header("Set-Cookie",
                        std::string(session_cookie) + "=" + token + "; Path=/; HttpOnly");
    response.set_header("Set-Cookie", "lang=zh-CN; Path=/");
    response.set_redirect(home_path, 303);
}

void demo_portal::sign_out(const httplib::Request& request, httplib::Response& response, long)
{
    const std::string token = session_token(request);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(token);
    }
    response.set_header("Set-Cookie",
                        std::string(session_cookie) + "=; Path=/; Max-Age=0; HttpOnly");
    response.set_redirect(home_path, 302);
}

bool demo_portal::apply_fault(const httplib::Request& request, httplib::Response& response,
                              long number)
{
    const auto found = options_.faults.find(number);
    if (found == options_.faults.end())
        return false;
    const portal_fault& fault = found->second;
    if (fault.delay_ms > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_changed_.wait_for(lock, std::chrono::milliseconds(fault.delay_ms),
                                   [this] { return stopping_; });
    }
    if (fault.expire) {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.clear();
    }
    if (fault.drop) {
        shut_down_connections(port_, request.remote_port);
        return true;
    }
    if (fault.status != 0) {
        response.status = fault.status;
        const std::string text = std::to_string(fault.status) + " " + reason_phrase(fault.status);
        response.set_content("<!DOCTYPE html>\n<html><head><title>" + text +
                                 "</title></head><body><h1>" + text + "</h1></body></html>\n",
                             html_type);
        return true;
    }
    if (fault.html) {
        response.set_content(
            page("系统维护 - ETC 客服系统", "", "<h1>系统维护中</h1>\n<p>请稍后再试。</p>\n"),
            html_type);
        return true;
    }
    if (fault.refuse) {
        response.set_content(R"({"success":false,"msg":"登录超时"})", json_type);
        return true;
    }
    return false;
}

void demo_portal::load_process(const httplib::Request& request, httplib::Response& response,
                               long number)
{
    if (apply_fault(request, response, number))
        return;
    if (!has_session(request)) {
        response.set_redirect(home_path, 302);
        return;
    }
    const auto form = parse_form(request.body);
    const long rows = positive_or(form_value(form, "rows"), 20, 1000);
    const long page_number = positive_or(form_value(form, "page"), 1, 1000000);
    std::int64_t from = 0, to = 0, records = 0;
    std::vector<demo_order> orders;
    if (parse_order_time(form_value(form, "grid_filter_startTimefilterTypeSeparatorlike"), from) &&
        parse_order_time(form_value(form, "grid_filter_endTimefilterTypeSeparatorlike"), to) &&
        from <= to) {
        records = count_orders(from, to);
        orders = list_orders(from, to, std::int64_t(page_number - 1) * rows, rows);
    }
    Json::Value answer(Json::objectValue);
    answer["total"] = std::to_string((records + rows - 1) / rows);
    answer["records"] = std::to_string(records);
    answer["page"] = std::to_string(page_number);
    answer["rows"] = Json::Value(Json::arrayValue);
    for (const demo_order& order : orders)
        answer["rows"].append(order_row(order));
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    response.set_content(Json::writeString(builder, answer), json_type);
}

void demo_portal::root(const httplib::Request&, httplib::Response& response, long)
{
    response.set_redirect(home_path, 302);
}

void demo_portal::not_found(const httplib::Request&, httplib::Response& response, long)
{
    response.status = 404;
    response.set_content(page("404 - ETC 客服系统", "", "<h1>页面不存在</h1>\n"), html_type);
}
