#include "platform/event_wait.h"

#include <QCoreApplication>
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
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the portal's pacing must not shrink.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(0); });
    running_waits.push_back(&loop);
    timer.start(milliseconds);
    loop.exec();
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
