#pragma once

#include "tests/support/httplib_stop.h"

#include <QString>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vex_test {

// A real web server on a loopback address, plain or TLS, on a port the kernel
// picks; every request goes to one handler, which dispatches on the path.
class page_server {
  public:
    using handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // host: "127.0.0.1" or "::1"; a certificate chain and key (PEM files)
    // make it speak https.
    explicit page_server(handler answer, const std::string& host = "127.0.0.1",
                         const QString& certificate = {}, const QString& key = {})
        : host_(host), tls_(!certificate.isEmpty())
    {
        if (tls_)
            server_ = std::make_unique<httplib::SSLServer>(certificate.toLocal8Bit().constData(),
                                                           key.toLocal8Bit().constData());
        else
            server_ = std::make_unique<httplib::Server>();
        server_->Get(".*", answer);
        server_->Post(".*", answer);
        // The engine keeps connections open, and a loaded one may open a
        // connection well before it sends on it.
        stop_at_once(*server_, port_, connections_);
        port_ = server_->bind_to_any_port(host);
        if (port_ > 0)
            thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~page_server()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    page_server(const page_server&) = delete;
    page_server& operator=(const page_server&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // Scheme, host and port, as a portal address is written.
    QString base_url() const
    {
        const QString host = QString::fromStdString(host_);
        return QStringLiteral("%1://%2:%3")
            .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"),
                 host.contains(u':') ? QLatin1Char('[') + host + QLatin1Char(']') : host)
            .arg(port_);
    }

  private:
    std::string host_;
    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace vex_test
