#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace vex_test {

// While it lives, the process may map only `headroom` bytes more than it has
// mapped now, so that a large allocation fails as it would on a machine out
// of memory. AddressSanitizer maps terabytes for itself: no limit there.
//
// The limit counts new mappings only: memory that earlier tests freed stays
// mapped in the heap and is handed out again. A case under it runs in a fresh
// process of its own (a threadsafe death test, EXPECT_EXIT), where nothing ran
// before.
class address_space_limit {
  public:
    static constexpr bool available()
    {
#if defined(__SANITIZE_ADDRESS__)
        return false;
#else
        return true;
#endif
    }

    explicit address_space_limit(long long headroom)
    {
#if !defined(__SANITIZE_ADDRESS__)
        if (getrlimit(RLIMIT_AS, &old_) != 0)
            return;
        rlimit tight = old_;
        tight.rlim_cur = rlim_t(mapped_bytes() + headroom);
        active_ = mapped_bytes() > 0 && tight.rlim_cur < old_.rlim_cur &&
                  setrlimit(RLIMIT_AS, &tight) == 0;
#else
        (void)headroom;
#endif
    }
    ~address_space_limit()
    {
        if (active_)
            setrlimit(RLIMIT_AS, &old_);
    }
    address_space_limit(const address_space_limit&) = delete;
    address_space_limit& operator=(const address_space_limit&) = delete;

    bool active() const
    {
        return active_;
    }

  private:
    static long long mapped_bytes()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoll(line.substr(7)) * 1024;
        }
        return -1;
    }

    rlimit old_{};
    bool active_ = false;
};

} // namespace vex_test
