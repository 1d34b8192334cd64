#pragma once

#include <map>
#include <string>

// What a load-process request of a given number gets instead of, or before,
// its ordinary answer.
struct portal_fault {
    int delay_ms = 0;
    int status = 0;    // 0: no status answer
    bool html = false; // an HTML page with status 200
    bool drop = false; // the connection is closed without an answer
    // Status 200 with the portal's JSON refusal of a request whose session has run out.
    bool refuse = false;
    // Every session ends as the request arrives (after any delay), before it is answered.
    bool expire = false;
};

struct portal_options {
    int port = 18080;
    std::string port_file;
    std::string log_path;
    std::string mobile = "13800000000";
    std::string password = "demo123";
    std::string name = "演示操作员";
    std::map<long, portal_fault> faults; // by 1-based load-process request number
    // After the load-process request of this number every session ends; 0: never.
    long end_session_after = 0;
    // Both set: https with this certificate chain (PEM) and its private key.
    std::string tls_certificate;
    std::string tls_key;
    bool help = false;
};

// False with a one-line reason in `error` for anything it does not understand.
bool parse_options(int argc, const char* const* argv, portal_options& options, std::string& error);

std::string usage_text();
