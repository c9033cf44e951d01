// The privacy controller of a viewer session and the platform backend it
// drives.
//
//   auto c = privacy::New(log);   // this platform's backend
//   c->Set(true, true);           // block local input, then blank the screens
//   c->Close();                   // both off: screens and local input restored
//
// The controller (controller.cpp) is portable: it keeps the two switches,
// applies block before blank, writes the log lines below and never reports
// failures to its caller. The backend does the platform work.
//
// Log lines, each written only when a switch changes (or fails to turn on):
//   "privacy: local input blocked=true"   "privacy: local input blocked=false"
//   "privacy: input block unavailable"    (the switch stays off; a later Set retries)
//   "privacy: black screen on"            "privacy: black screen off"
//   "privacy: black screen unavailable"   (the switch stays off; a later Set retries)
//
// Ownership and threads: the controller is owned by the session's services;
// Set and Close may be called from any thread and are serialised by the
// controller's mutex, which is held while the backend works. Destroying a
// controller closes it first, so a session torn down by any path (reset,
// an exception unwinding its thread, shutdown) restores screen and input.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "privacy/controller.h"

namespace tavmir::privacy {

// Backend: the platform half of one controller. The controller calls it
// under its mutex and only on a change: BlankOn while blank is off, BlankOff
// while it is on (after a successful BlankOn), the same for Block. An On that
// fails must leave nothing changed; Off never fails from the caller's view
// (what cannot be restored is gone with the display).
//
// Errors begin with "privacy: " (the controller logs its own fixed lines
// instead of them).
class Backend {
 public:
  virtual ~Backend() = default;
  // BlankOn makes every monitor black for the people at the host while screen
  // capture still sees the desktop.
  [[nodiscard]] virtual Status BlankOn() = 0;
  virtual void BlankOff() = 0;
  // BlockOn stops the physical keyboard and pointer while injected input
  // still arrives.
  [[nodiscard]] virtual Status BlockOn() = 0;
  virtual void BlockOff() = 0;
  // Attach gives the backend the controller's logger, for what it must say
  // beyond the controller's lines (a partial success). Called once, before
  // any switch.
  virtual void Attach(base::Logger&) {}
};

// New returns a controller with both switches off, on this platform's
// backend (on a platform without one, every switch logs "unavailable").
std::unique_ptr<Controller> New(base::Logger& log);

// NewWithBackend returns a controller on the given backend (tests, and the
// X11 tests' backend for a private display).
std::unique_ptr<Controller> NewWithBackend(base::Logger& log, std::unique_ptr<Backend> backend);

// NewBackend returns this platform's backend; defined once per platform file.
std::unique_ptr<Backend> NewBackend();

}  // namespace tavmir::privacy
