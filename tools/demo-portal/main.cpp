/*
 * Runs the demo portal as a process: it reads the options, opens the log, binds the port,
 * announces it and serves until told to stop. Stop signals are blocked before any thread is made,
 * and one waiter thread collects them and stops the portal. The port is bound before it is
 * announced, so a reader never learns a number that is not yet held. Wrong options exit with 2, a
 * failed setup with 1.
 */
#include "tools/demo-portal/options.h"
#include "tools/demo-portal/portal.h"
#include "tools/demo-portal/request_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool write_port_file(const std::string& path, int port, std::string& error)
{
    const std::string line = std::to_string(port) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One write, so a reader that sees the line end sees the whole number.
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (!ok)
        error = "cannot write the port file " + path + ": " + std::strerror(errno);
    // A write error may only show up at close, so a failure here also counts. An earlier error
    // keeps its own message.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        error = "cannot write the port file " + path + ": " + std::strerror(errno);
        return false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    portal_options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "demo-portal: %s\nTry 'demo-portal --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }

    // Blocked in every thread from here on; only the waiting thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // New threads inherit this mask, so it has to be set before the log and the portal are
    // created. SIGPIPE is ignored so that a client hanging up cannot end the process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    request_log log;
    if (!options.log_path.empty() && !log.open(options.log_path, error)) {
        std::fprintf(stderr, "demo-portal: %s\n", error.c_str());
        return 1;
    }
    demo_portal portal(options, log);
    if (!portal.setup_error().empty()) {
        std::fprintf(stderr, "demo-portal: %s\n", portal.setup_error().c_str());
        return 1;
    }
    const int port = portal.bind();
    if (port < 0) {
        std::fprintf(stderr, "demo-portal: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    if (!options.port_file.empty() && !write_port_file(options.port_file, port, error)) {
        std::fprintf(stderr, "demo-portal: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d\n", port);
    std::printf("Demo portal at %s://127.0.0.1:%d/ass/index/home (account %s)\n",
                portal.tls() ? "https" : "http", port, options.mobile.c_str());
    // Output to a pipe is buffered, and a caller waiting for the port would otherwise not see it
    // while the server runs.
    std::fflush(stdout);

    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        // A signal can arrive before run() has begun, so stop() is repeated every 20 ms until
        // run() has returned.
        while (!finished) {
            portal.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    portal.run();
    // Set before the wake-up, so a waiter woken only by that signal skips the loop.
    finished = true;
    // Wakes the waiter when the server ended without a signal.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
