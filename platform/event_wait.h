#pragma once

// The wait that keeps the windows alive: events are dispatched until the
// time has passed. A wait returns false when the program is ending (its main
// window closed), so that a caller stops at once without touching a control
// or sending a request.
namespace rg_event_wait {

bool wait(int milliseconds);

// A wait that something else can end early: an answer arriving, the operator
// stopping a run. Waits nest; each one returns only after the waits started
// inside it have returned.
class until {
  public:
    until() = default;
    until(const until&) = delete;
    until& operator=(const until&) = delete;

    // Dispatches events until finish() is called or the time has passed
    // (0 or less: no time limit). False when the wait was ended from outside
    // (end_running_waits, program end) before either.
    bool wait(int milliseconds = 0);
    // UI thread only; may come before wait() starts.
    void finish();
    bool finished() const { return finished_; }

  private:
    void* loop_ = nullptr;
    bool finished_ = false;
};

// Whether a wait is running: an event loop opened now would hold it.
bool waiting();

// Ends every running wait now, as if its time had passed; an until::wait
// returns false.
void end_running_waits();

// Called when the program is ending: every running wait ends, and every
// later one returns false at once.
void request_program_end();
bool program_ending();

} // namespace rg_event_wait
