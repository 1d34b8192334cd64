#pragma once

#include "platform/http_client.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The requests of one client, on a thread of their own: one at a time, in the
// order they were asked for, while the asking thread keeps its events going.
// Only that thread (the UI thread) uses this object; the client is used only
// by the request thread from the first request on.
class rg_request_thread {
  public:
    explicit rg_request_thread(rg_http_client& client);
    ~rg_request_thread();
    rg_request_thread(const rg_request_thread&) = delete;
    rg_request_thread& operator=(const rg_request_thread&) = delete;

    // Runs on the request thread with the client; whatever it reads must be
    // its own copy.
    using request = std::function<rg_http_response(rg_http_client&)>;

    struct answer {
        rg_http_response response;
        // The exchange itself, not the time spent waiting for its turn.
        qint64 elapsed_ms = 0;
    };

    // Sends after every request asked for before it; `on_answer` runs on the
    // UI thread when the answer arrives, never after abandon() or the end of
    // this object.
    void post(request job, std::function<void(answer)> on_answer);

    // post() and wait for the answer with events flowing. Nothing when the
    // wait was ended from outside (the program is ending) or the client was
    // abandoned.
    std::optional<answer> run(request job);

    // Ends the transfer under way at once and drops the waiting ones: nothing
    // more is sent, and every run() waiting returns nothing.
    void abandon();

  private:
    struct slot;
    struct job_entry {
        request job;
        std::function<void(answer)> on_answer;
    };
    struct answered {
        std::function<void(answer)> on_answer;
        answer result;
    };
    void serve();
    // UI thread: hands the answers that have arrived to their handlers.
    void deliver();

    rg_http_client& client_;
    // Answers are handed back through this UI-thread object's event queue.
    std::unique_ptr<QObject> receiver_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<job_entry> queue_;
    // Kept here, not in the queued call, so that everything a handler owns
    // is made and destroyed on the UI thread.
    std::deque<answered> answered_;
    bool stopping_ = false;
    // UI thread only.
    std::vector<std::weak_ptr<slot>> waiting_;
    std::thread thread_;
};
