#include "platform/request_thread.h"

#include "platform/event_wait.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <utility>

struct rg_request_thread::slot {
    rg_event_wait::until arrived;
    std::optional<answer> result;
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
        answer result{entry.job(client_), 0};
        result.elapsed_ms = clock.elapsed();
        entry.job = nullptr;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answered_.push_back({std::move(entry.on_answer), std::move(result)});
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
        answered next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (answered_.empty() || stopping_)
                return;
            next = std::move(answered_.front());
            answered_.pop_front();
        }
        next.on_answer(std::move(next.result));
    }
}

void rg_request_thread::post(request job, std::function<void(answer)> on_answer)
{
    if (client_.abandoned())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(job), std::move(on_answer)});
    }
    wake_.notify_one();
}

std::optional<rg_request_thread::answer> rg_request_thread::run(request job)
{
    if (client_.abandoned())
        return std::nullopt;
    auto to = std::make_shared<slot>();
    post(std::move(job), [to](answer result) {
        to->result = std::move(result);
        to->arrived.finish();
    });
    waiting_.push_back(to);
    to->arrived.wait();
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&to](const std::weak_ptr<slot>& w) {
                                      const std::shared_ptr<slot> s = w.lock();
                                      return !s || s == to;
                                  }),
                   waiting_.end());
    if (client_.abandoned() || !to->result)
        return std::nullopt;
    return std::move(to->result);
}

void rg_request_thread::abandon()
{
    client_.abandon();
    std::deque<job_entry> dropped;
    std::deque<answered> undelivered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        undelivered.swap(answered_);
    }
    wake_.notify_one();
    for (const std::weak_ptr<slot>& w : waiting_) {
        if (const std::shared_ptr<slot> to = w.lock())
            to->arrived.finish();
    }
}
