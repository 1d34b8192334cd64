#include "platform/request_thread.h"

#include "platform/event_wait.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <utility>

struct rg_request_thread::slot {
    rg_event_wait::until done;
    qint64 elapsed_ms = 0;
};

rg_request_thread::rg_request_thread(rg_http_client& client)
    : client_(client), receiver_(std::make_unique<QObject>()), thread_([this] { serve(); })
{
}

rg_request_thread::~rg_request_thread()
{
    abandon();
    thread_.join();
}

void rg_request_thread::serve()
{
    for (;;) {
        job_entry entry;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        QElapsedTimer clock;
        clock.start();
        entry.job(client_);
        entry.elapsed_ms = clock.elapsed();
        entry.job = nullptr;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(std::move(entry));
            stopping = stopping_;
        }
        if (stopping)
            return;
        // Dropped with the receiver if it has gone.
        QMetaObject::invokeMethod(
            receiver_.get(), [this] { deliver(); }, Qt::QueuedConnection);
    }
}

void rg_request_thread::deliver()
{
    for (;;) {
        job_entry next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_.empty() || stopping_)
                return;
            next = std::move(finished_.front());
            finished_.pop_front();
        }
        next.on_done(next.elapsed_ms);
    }
}

void rg_request_thread::post(request job, done on_done)
{
    if (client_.abandoned())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(job), std::move(on_done)});
    }
    wake_.notify_one();
}

std::optional<qint64> rg_request_thread::run(request job)
{
    if (client_.abandoned())
        return std::nullopt;
    auto to = std::make_shared<slot>();
    post(std::move(job), [to](qint64 elapsed_ms) {
        to->elapsed_ms = elapsed_ms;
        to->done.finish();
    });
    waiting_.push_back(to);
    const bool done = to->done.wait() && to->done.finished();
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&to](const std::weak_ptr<slot>& w) {
                                      const std::shared_ptr<slot> s = w.lock();
                                      return !s || s == to;
                                  }),
                   waiting_.end());
    if (!done || client_.abandoned())
        return std::nullopt;
    return to->elapsed_ms;
}

void rg_request_thread::abandon()
{
    client_.abandon();
    std::deque<job_entry> dropped;
    std::deque<job_entry> undelivered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        undelivered.swap(finished_);
    }
    wake_.notify_one();
    for (const std::weak_ptr<slot>& w : waiting_) {
        if (const std::shared_ptr<slot> to = w.lock())
            to->done.finish();
    }
}
