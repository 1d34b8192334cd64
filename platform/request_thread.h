#pragma once

#include "platform/http_client.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The requests of one client, on a thread of their own: one at a time, in the
// order they were asked for, while the asking thread keeps its events going.
// Only that thread (the UI thread) uses this object. From the first request on
// the client is used by the request thread alone, but for the calls it allows
// from any thread (abandon, interrupt, set_portal_ca_file).
class rg_request_thread {
  public:
    explicit rg_request_thread(rg_http_client& client);
    ~rg_request_thread();
    rg_request_thread(const rg_request_thread&) = delete;
    rg_request_thread& operator=(const rg_request_thread&) = delete;

    // Runs on the request thread with the client: the request and whatever
    // reading of its answer is costly, so that the UI thread never waits for
    // either. It works on copies of its own and leaves what it found in
    // storage it shares with its caller, who reads it once the job is done.
    using request = std::function<void(rg_http_client&)>;
    // On the UI thread, with the time the job took (not the wait for its turn).
    using done = std::function<void(qint64 elapsed_ms)>;
    // 0 names no job.
    using job_id = quint64;

    // Runs after every job asked for before it; `on_done` follows on the UI
    // thread, never after cancel(), abandon() or the end of this object.
    // Nothing when the client has been abandoned.
    job_id post(request job, done on_done);

    // A job still waiting is dropped; the one under way has its transfer
    // ended at once. Either way its `on_done` never runs, and the jobs after
    // it go on as usual. A job that is gone already is left alone.
    void cancel(job_id id);

    // Ends the transfer under way at once and drops the waiting jobs: nothing
    // more is sent, for good.
    void abandon();

  private:
    struct job_entry {
        job_id id = 0;
        request job;
        done on_done;
        qint64 elapsed_ms = 0;
    };
    void serve();
    // UI thread: runs the handlers of the jobs that are done.
    void deliver();

    rg_http_client& client_;
    // Jobs done are announced through this UI-thread object's event queue.
    std::unique_ptr<QObject> receiver_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<job_entry> queue_;
    // Kept here, not in the queued call, so that every handler is made and
    // destroyed on the UI thread.
    std::deque<job_entry> finished_;
    std::deque<job_entry> discarded_;
    job_id running_ = 0;
    job_id last_id_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
