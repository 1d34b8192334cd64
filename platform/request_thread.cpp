#include "platform/request_thread.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <utility>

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
            running_ = entry.id;
            // An interruption meant for the job before must not reach this one.
            client_.clear_interrupt();
        }
        QElapsedTimer clock;
        clock.start();
        entry.job(client_);
        entry.elapsed_ms = clock.elapsed();
        entry.job = nullptr;
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled = running_ != entry.id;
            running_ = 0;
            if (stopping_)
                return;
            // A cancelled job's handler goes too, but on the UI thread.
            (cancelled ? discarded_ : finished_).push_back(std::move(entry));
        }
        // Dropped with the receiver if it has gone.
        QMetaObject::invokeMethod(
            receiver_.get(), [this] { deliver(); }, Qt::QueuedConnection);
    }
}

void rg_request_thread::deliver()
{
    std::deque<job_entry> discarded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discarded.swap(discarded_);
    }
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

rg_request_thread::job_id rg_request_thread::post(request job, done on_done)
{
    if (client_.abandoned())
        return 0;
    job_id id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return 0;
        id = ++last_id_;
        queue_.push_back({id, std::move(job), std::move(on_done)});
    }
    wake_.notify_one();
    return id;
}

void rg_request_thread::cancel(job_id id)
{
    if (id == 0)
        return;
    std::deque<job_entry> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto named = [id](const job_entry& e) { return e.id == id; };
        for (std::deque<job_entry>* list : {&queue_, &finished_}) {
            const auto it = std::find_if(list->begin(), list->end(), named);
            if (it != list->end()) {
                dropped.push_back(std::move(*it));
                list->erase(it);
            }
        }
        if (running_ == id) {
            running_ = 0;
            client_.interrupt();
        }
    }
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
        undelivered.insert(undelivered.end(), std::make_move_iterator(discarded_.begin()),
                           std::make_move_iterator(discarded_.end()));
        discarded_.clear();
    }
    wake_.notify_one();
}
