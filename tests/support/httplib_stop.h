#pragma once

#include <httplib.h>

#include <atomic>

namespace vex_test {

// Ends every accepted connection of this process whose local port is
// `local_port` (IPv4 and IPv6).
void shut_down_connections(int local_port);

// httplib keeps its sockets to itself, and a kept-alive connection holds its
// worker until the keep-alive time runs out, so stop() would wait that long.
// This queue ends the connections first: servers keep a normal keep-alive
// and still stop at once. `port` is read when the server stops. Each
// connection's number (1, 2, ...) is in current_connection() while its
// requests are served.
class closing_task_queue : public httplib::TaskQueue {
  public:
    closing_task_queue(const int& port, std::atomic<int>& connections, int threads = 8);

    void enqueue(std::function<void()> serve) override;
    void shutdown() override;

    static int current_connection();

  private:
    const int& port_;
    std::atomic<int>& connections_;
    httplib::ThreadPool pool_;
};

// Installs a closing_task_queue on `server`, with a keep-alive as browsers
// expect (a new connection may wait a while for its first request).
void stop_at_once(httplib::Server& server, const int& port, std::atomic<int>& connections);

} // namespace vex_test
