#include "platform/event_wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include <vector>

namespace {

bool ending = false;
std::vector<QEventLoop*> running_waits;

enum loop_end { time_passed = 0, ended_from_outside = 1, finished_early = 2 };

// Runs the loop until the deadline, until finish or until ended from outside.
loop_end run_wait(QEventLoop& loop, int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the portal's pacing must not shrink.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(time_passed); });
    const bool timed = milliseconds > 0;
    const QDeadlineTimer deadline(timed ? milliseconds : 0, Qt::PreciseTimer);
    running_waits.push_back(&loop);
    int ended_by = time_passed;
    for (;;) {
        if (timed) {
            const qint64 left_ns = deadline.remainingTimeNSecs();
            if (left_ns <= 0) {
                ended_by = time_passed;
                break;
            }
            const qint64 left_ms = (left_ns + 999999) / 1000000;
            // The kernel lets a long poll wake up to 0.1 % late (0.5 % when
            // niced): wait most of the time, then the short rest.
            timer.start(int(left_ms > 20 ? left_ms - left_ms / 100 : left_ms));
        }
        ended_by = loop.exec();
        if (ended_by != time_passed)
            break;
    }
    running_waits.erase(std::find(running_waits.begin(), running_waits.end(), &loop));
    return loop_end(ended_by);
}

} // namespace

namespace rg_event_wait {

bool wait(int milliseconds)
{
    if (ending)
        return false;
    if (milliseconds <= 0)
        return true;
    QEventLoop loop;
    run_wait(loop, milliseconds);
    return !ending;
}

bool until::wait(int milliseconds)
{
    if (finished_)
        return true;
    if (ending)
        return false;
    QEventLoop loop;
    loop_ = &loop;
    const loop_end end = run_wait(loop, milliseconds);
    loop_ = nullptr;
    return !ending && (finished_ || end == time_passed);
}

void until::finish()
{
    finished_ = true;
    if (loop_)
        static_cast<QEventLoop*>(loop_)->exit(finished_early);
}

bool waiting()
{
    return !running_waits.empty();
}

void end_running_waits()
{
    for (QEventLoop* loop : running_waits)
        loop->exit(ended_from_outside);
}

void request_program_end()
{
    ending = true;
    end_running_waits();
}

bool program_ending()
{
    return ending;
}

} // namespace rg_event_wait
