// Stopping a program: the stop requests of the platform (SIGINT and SIGTERM
// here; console control events and WM_CLOSE on Windows) cancel one context,
// and the shutdown that follows is bounded in time.
//
// Call StopContext once, at the start of main, before any other thread
// starts (the signals are then blocked in every thread and taken by one
// waiting thread, so no handler runs at an arbitrary point).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"

namespace tavmir::base {

// StopContext returns a context cancelled by the first stop request, and
// its cancel function (which the program calls to stop itself). Writing to a
// closed pipe or socket becomes an error value instead of a signal.
std::pair<Context, CancelFunc> StopContext();

// FinishWithin runs finish (the orderly shutdown: cancel, then await what is
// running) and returns status when it completes within limit. Past the limit
// it flushes standard output and error and ends the process with status at
// once, without static destructors, which could otherwise run under threads
// that are still alive.
int FinishWithin(const std::function<void()>& finish, std::chrono::milliseconds limit, int status);

// ExitNow flushes standard output and error and ends the process with status
// without running static destructors.
[[noreturn]] void ExitNow(int status);

}  // namespace tavmir::base
