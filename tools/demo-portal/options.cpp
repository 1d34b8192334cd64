/*
 * Turns the command line into portal_options and holds the help text. parse_options() walks the
 * arguments once, splits --name=value forms, checks numbers through parse_number() and passes
 * --fault values to add_fault(), which gathers the faults for one request number in one entry. The
 * first mistake ends the parse with a message in error. Options read before it stay set, so the
 * caller must not use them after a false result.
 */
#include "tools/demo-portal/options.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Takes plain decimal digits only. strtol alone would also accept leading spaces and a sign, so "
// 5" and "+5" are turned away first. Both limits are inclusive, and value is left untouched on
// failure.
bool parse_number(const std::string& text, long min, long max, long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // errno catches a number too large for long, which strtol would otherwise return as the
    // largest long.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

// "N=status:CODE", "N=html", "N=refuse", "N=drop", "N=delay:MS" or "N=expire".
bool add_fault(const std::string& text, portal_options& options, std::string& error)
{
    // Splits at the first equals sign: "3=status:503" gives number 3 and kind "status:503".
    const auto equals = text.find('=');
    long number = 0;
    if (equals == std::string::npos ||
        !parse_number(text.substr(0, equals), 1, 1000000000, number)) {
        error = "--fault wants N=KIND with N the 1-based load-process request number: " + text;
        return false;
    }
    const std::string kind = text.substr(equals + 1);
    portal_fault& fault = options.faults[number];
    // Status, html, refuse and drop exclude each other, as each one settles the whole answer. A
    // status of 0 means none is set, which works because the accepted codes start at 100. Giving
    // the same kind twice for one request is refused too.
    const bool has_answer = fault.status != 0 || fault.html || fault.refuse || fault.drop;
    long value = 0;
    // Delay and expire are handled before the check for an existing answer, so they combine with
    // one in either order: "2=drop" and "2=delay:500" may come either way round. A second delay
    // for the same request replaces the first.
    if (kind.rfind("delay:", 0) == 0) {
        if (!parse_number(kind.substr(6), 0, 600000, value)) {
            error = "--fault delay wants milliseconds from 0 to 600000: " + text;
            return false;
        }
        fault.delay_ms = static_cast<int>(value);
        return true;
    }
    if (kind == "expire") {
        fault.expire = true;
        return true;
    }
    if (has_answer) {
        error = "--fault: request " + std::to_string(number) +
                " already has a status, html, refuse or drop fault: " + text;
        return false;
    }
    if (kind.rfind("status:", 0) == 0) {
        // The prefix "status:" is 7 characters long, so "status:503" leaves "503".
        if (!parse_number(kind.substr(7), 100, 599, value)) {
            error = "--fault status wants a code from 100 to 599: " + text;
            return false;
        }
        fault.status = static_cast<int>(value);
    } else if (kind == "html") {
        fault.html = true;
    } else if (kind == "refuse") {
        fault.refuse = true;
    } else if (kind == "drop") {
        fault.drop = true;
    } else {
        error = "--fault kind must be status:CODE, html, refuse, drop, delay:MS or expire: " + text;
        return false;
    }
    return true;
}

} // namespace

bool parse_options(int argc, const char* const* argv, portal_options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool has_value = false;
        // Only the first equals sign splits, so "--fault=3=html" gives the option --fault and the
        // value "3=html". A form such as "--name=" counts as having a value, an empty one, and
        // does not take the next argument.
        if (option.rfind("--", 0) == 0) {
            const auto equals = option.find('=');
            if (equals != std::string::npos) {
                value = option.substr(equals + 1);
                option.resize(equals);
                has_value = true;
            }
        }
        // Parsing goes on after --help, so a mistake later on the line is still reported instead
        // of the help.
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        if (option == "--tls") {
            // Both values must be separate arguments. With "demo-portal --tls CERT", argc is 3 and
            // i is 1, so i + 2 reaches argc and the key is missing.
            if (has_value || i + 2 >= argc) {
                error = "--tls needs two values: the certificate file and the key file";
                return false;
            }
            options.tls_certificate = argv[++i];
            options.tls_key = argv[++i];
            if (options.tls_certificate.empty() || options.tls_key.empty()) {
                error = "--tls needs two values: the certificate file and the key file";
                return false;
            }
            continue;
        }
        // An unknown name is refused before a value is looked for, so the message names the option
        // instead of a missing value. A new option belongs both in this list and in the chain
        // below.
        const bool known = option == "--port" || option == "--port-file" || option == "--log" ||
                           option == "--mobile" || option == "--password" || option == "--name" ||
                           option == "--fault" || option == "--end-session-after";
        if (!known) {
            // Uses the argument as typed, since option has already lost any "=value" part.
            error = "unknown option: " + std::string(argv[i]);
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            // The next argument is taken as it is, even when it begins with dashes.
            value = argv[++i];
        }
        long number = 0;
        if (option == "--port") {
            // 0 is allowed and leaves the choice of port to the kernel.
            if (!parse_number(value, 0, 65535, number)) {
                error = "--port wants a number from 0 to 65535: " + value;
                return false;
            }
            options.port = static_cast<int>(number);
        } else if (option == "--port-file") {
            options.port_file = value;
        } else if (option == "--log") {
            options.log_path = value;
        } else if (option == "--mobile") {
            options.mobile = value;
        } else if (option == "--password") {
            options.password = value;
        } else if (option == "--name") {
            options.name = value;
        } else if (option == "--end-session-after") {
            // Counting starts at 1, as for --fault, so 0 is refused.
            if (!parse_number(value, 1, 1000000000, number)) {
                error = "--end-session-after wants a load-process request number from 1: " + value;
                return false;
            }
            options.end_session_after = number;
        } else if (!add_fault(value, options, error)) {
            return false;
        }
    }
    return true;
}

std::string usage_text()
{
    // The defaults and the status range are written out as plain text, so a change to them in the
    // code has to be repeated here. The raw string keeps line breaks and quotes as they stand,
    // including those of the JSON example.
    return R"(Usage: demo-portal [options]
A loopback stand-in for the ETC customer-service portal, on 127.0.0.1 only.

  --port N          port to listen on (default 18080); 0 lets the kernel choose.
                    The port in use is printed as the first line of standard output.
  --port-file PATH  also write the port in use, followed by a line end, to PATH
  --log PATH        append one JSON line per request received to PATH
  --mobile TEXT     the demo account's mobile number (default 13800000000)
  --password TEXT   the demo account's password (default demo123)
  --name TEXT       the signed-in user's name on the home page (default 演示操作员)
  --tls CERT KEY    serve https instead of http, with the certificate chain in
                    the PEM file CERT (server certificate first) and its key in KEY
  --fault N=KIND    change the answer to the N-th request (counted from 1) to
                    /ass/outerOrder/load-process; may be given many times:
                      N=status:CODE  answer with status CODE (100-599) and a short page
                      N=html         answer with an HTML page and status 200
                      N=refuse       answer with status 200 and the JSON
                                     {"success":false,"msg":"登录超时"}
                      N=drop         close the connection without answering
                      N=delay:MS     wait MS milliseconds, then answer (combines
                                     with one of the others)
                      N=expire       end every session as the request arrives
                                     (combines with the others; alone, the
                                     request is sent to the login page)
  --end-session-after N
                    end every session once the N-th load-process request is
                    answered; later queries are sent to the login page
  --help            show this text

Ends on SIGTERM or SIGINT. Writes nothing but the --log and --port-file files.
)";
}
