#pragma once

namespace vex_test {

// How long a test waits for a condition before it calls the wait a hang. A
// guard only, never a claim about speed: minutes, and twice that in the
// sanitizer builds, where a browser engine alone can take a minute to start
// on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int hang_guard_ms = 2 * 3 * 60 * 1000;
#else
inline constexpr int hang_guard_ms = 3 * 60 * 1000;
#endif

} // namespace vex_test
