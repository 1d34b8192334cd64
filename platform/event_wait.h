#pragma once

// The wait that keeps the windows alive: events are dispatched until the
// time has passed. A wait returns false when the program is ending (its main
// window closed), so that a caller stops at once without touching a control
// or sending a request.
namespace rg_event_wait {

bool wait(int milliseconds);

// Ends every running wait now, as if its time had passed.
void end_running_waits();

// Called when the program is ending: every running wait ends, and every
// later one returns false at once.
void request_program_end();
bool program_ending();

} // namespace rg_event_wait
