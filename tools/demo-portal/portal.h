#pragma once

#include "tools/demo-portal/options.h"
#include "tools/demo-portal/request_log.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class demo_portal {
  public:
    demo_portal(portal_options options, request_log& log);

    // Why the server cannot run (a certificate or key that does not load),
    // or empty.
    const std::string& setup_error() const { return setup_error_; }
    bool tls() const { return !options_.tls_certificate.empty(); }

    // Binds 127.0.0.1 and starts listening; the port in use, or -1.
    int bind();
    // Serves until stop(). A stop() that came before run() started listening
    // is not seen: call stop() again until run() has returned.
    void run();
    // From any thread, any number of times.
    void stop();

  private:
    using handler = void (demo_portal::*)(const httplib::Request&, httplib::Response&, long);
    void serve(const httplib::Request& request, httplib::Response& response);
    // Logs the request; returns its load-process number, 0 for other paths.
    long record(const httplib::Request& request);

    void home(const httplib::Request& request, httplib::Response& response, long);
    void sign_in(const httplib::Request& request, httplib::Response& response, long);
    void sign_out(const httplib::Request& request, httplib::Response& response, long);
    void load_process(const httplib::Request& request, httplib::Response& response, long number);
    void root(const httplib::Request& request, httplib::Response& response, long);
    void not_found(const httplib::Request& request, httplib::Response& response, long);

    bool apply_fault(const httplib::Request& request, httplib::Response& response, long number);
    std::string session_token(const httplib::Request& request) const;
    bool has_session(const httplib::Request& request) const;

    portal_options options_;
    request_log& log_;
    std::string setup_error_; // before server_, which fills it in
    // An httplib::SSLServer for --tls.
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    long load_process_count_ = 0;
    std::set<std::string> sessions_;
};
