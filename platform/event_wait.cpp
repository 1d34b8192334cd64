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

} // namespace

namespace rg_event_wait {

bool wait(int milliseconds)
{
    if (ending)
        return false;
    if (milliseconds <= 0)
        return true;
    const QDeadlineTimer deadline(milliseconds, Qt::PreciseTimer);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the portal's pacing must not shrink.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(0); });
    running_waits.push_back(&loop);
    int ended_by = 0;
    while (ended_by == 0) {
        const qint64 left_ns = deadline.remainingTimeNSecs();
        if (left_ns <= 0)
            break;
        const qint64 left_ms = (left_ns + 999999) / 1000000;
        // The kernel lets a long poll wake up to 0.1 % late (0.5 % when
        // niced): wait most of the time, then the short rest.
        timer.start(int(left_ms > 20 ? left_ms - left_ms / 100 : left_ms));
        ended_by = loop.exec();
    }
    running_waits.erase(std::find(running_waits.begin(), running_waits.end(), &loop));
    return !ending;
}

void end_running_waits()
{
    for (QEventLoop* loop : running_waits)
        loop->exit(1);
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
