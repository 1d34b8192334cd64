#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vex_test {

// Answers the server holds on its own thread until the test lets each go, so
// that the test can look at the window while a request is under way.
class held_answers {
  public:
    ~held_answers() { release_all(); }

    // On the server's thread: waits until request `index` is let go.
    void hold(int index)
    {
        std::unique_lock<std::mutex> lock(m_);
        arrived_.insert(index);
        go_.wait_for(lock, std::chrono::seconds(30),
                     [&] { return all_ || released_.count(index) != 0; });
    }
    bool arrived(int index) const
    {
        std::lock_guard<std::mutex> lock(m_);
        return arrived_.count(index) != 0;
    }
    void release(int index)
    {
        std::lock_guard<std::mutex> lock(m_);
        released_.insert(index);
        go_.notify_all();
    }
    void release_all()
    {
        std::lock_guard<std::mutex> lock(m_);
        all_ = true;
        go_.notify_all();
    }

  private:
    mutable std::mutex m_;
    std::condition_variable go_;
    std::set<int> arrived_;
    std::set<int> released_;
    bool all_ = false;
};

} // namespace vex_test
