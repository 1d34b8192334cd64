// Preloaded into a test's child process: the name lookup of "hanging.test"
// never returns and "absent.test" has no address; every other name goes to
// the C library. A resolver that never answers cannot be staged otherwise.
#include <atomic>
#include <cstring>

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

namespace {
std::atomic<int> hanging_lookups{0};
}

extern "C" {

// How many lookups hang now; found by the test through dlsym.
int vex_hanging_lookups()
{
    return hanging_lookups.load();
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result)
{
    if (node && std::strcmp(node, "hanging.test") == 0) {
        ++hanging_lookups;
        for (;;)
            pause();
    }
    if (node && std::strcmp(node, "absent.test") == 0)
        return EAI_NONAME;
    using lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto next = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next ? next(node, service, hints, result) : EAI_FAIL;
}
}
