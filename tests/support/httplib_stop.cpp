/*
 * Lets an httplib server stop without waiting for idle keep-alive connections. stop_at_once makes
 * the server build a closing_task_queue, which numbers each connection as it is queued and serves
 * it on a thread pool. At shutdown the queue looks through the process's open descriptors for
 * sockets on its port and shuts them down before it stops the pool. The port and the counter stay
 * the caller's variables, held by reference, so both must outlive the server's use of them.
 */
#include "tests/support/httplib_stop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace vex_test {

namespace {

thread_local int serving_connection = 0;

int port_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

} // namespace

void shut_down_connections(int local_port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Passes over "." and "..", which are not numbers, and the descriptor that this listing
        // itself holds open.
        if (*end != '\0' || fd == dirfd(dir))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t length = sizeof local;
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            port_of(local) != local_port)
            continue;
        length = sizeof peer;
        // The listening socket has no peer.
        if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            ::shutdown(int(fd), SHUT_RDWR);
    }
    closedir(dir);
}

closing_task_queue::closing_task_queue(const int& port, std::atomic<int>& connections, int threads)
    : port_(port), connections_(connections), pool_(size_t(threads))
{
}

void closing_task_queue::enqueue(std::function<void()> serve)
{
    // Counted when queued, not when a worker gets to it, so a waiting connection already has its
    // number.
    const int number = ++connections_;
    pool_.enqueue([serve = std::move(serve), number] {
        serving_connection = number;
        serve();
        serving_connection = 0;
    });
}

void closing_task_queue::shutdown()
{
    shut_down_connections(port_);
    pool_.shutdown();
}

int closing_task_queue::current_connection()
{
    return serving_connection;
}

void stop_at_once(httplib::Server& server, const int& port, std::atomic<int>& connections)
{
    server.set_keep_alive_timeout(30);
    server.new_task_queue = [&port, &connections] {
        return new closing_task_queue(port, connections);
    };
}

} // namespace vex_test
