// Input injection: the Injector interface and this platform's factory.
//
// An Injector puts mouse and keyboard events into the host's desktop as if
// they came from the local devices. The host's input service (agent) maps a
// viewer's InputEvent records onto these calls.
//
// Ownership and threads: one Injector per viewer session, owned by that
// session's input service. Every call may come from any thread;
// implementations serialise internally, and events of one injector reach the
// desktop in call order.
//
// Errors (all begin with "input: "):
//   "input: invalid virtual screen metrics"   the screen is below 2x2 pixels
//   "input: unknown mouse button %d"          a button other than 0, 1, 2
//   "input: no key for virtual-key code %d"   a code the key table lacks (an
//                                             injector reports each code once
//                                             and then drops it silently)
//   platform failures, e.g. "input: cannot open display",
//   "input: display connection lost", "input: no free keycode for keysym 0x%x".
// A failed call leaves the injector usable; the next call starts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavmir::input {

// Mouse buttons as the viewer numbers them.
enum MouseButtons : int { ButtonLeft = 0, ButtonRight = 1, ButtonMiddle = 2 };

// What Text returns when its context ended before the text was typed.
inline constexpr std::string_view ErrTypingStopped = "input: typing stopped";

// The reason a build without any injection backend gives.
inline constexpr std::string_view NoBackendReason = "input injection is only implemented on Windows";

class Injector {
 public:
  virtual ~Injector() = default;

  // Supported reports whether events can be injected now (it may connect to
  // the desktop to find out).
  virtual bool Supported() = 0;
  // Reason says why Supported is false (empty when it is true); the viewer
  // sees it in InputSupport.
  virtual std::string Reason() = 0;

  // MouseMoveAbs moves the pointer to virtual-screen pixel (x, y).
  [[nodiscard]] virtual Status MouseMoveAbs(int x, int y) = 0;
  // MouseButton presses (down) or releases button 0 left, 1 right, 2 middle.
  [[nodiscard]] virtual Status MouseButton(int button, bool down) = 0;
  // Scroll turns the wheel by whole notches; positive dy is away from the
  // user, positive dx to the right. Vertical first.
  [[nodiscard]] virtual Status Scroll(int64_t dx, int64_t dy) = 0;
  // Key presses or releases the key of a Windows virtual-key code (the codes
  // browsers report as keyCode).
  [[nodiscard]] virtual Status Key(int64_t vk, bool down) = 0;
  // Text types UTF-8 text; invalid bytes become U+FFFD. It checks ctx
  // between characters: once ctx ends, the rest is dropped and Text fails
  // with ErrTypingStopped (what was typed stays typed).
  [[nodiscard]] virtual Status Text(const std::string& utf8, const base::Context& ctx) = 0;
  // Close releases what the injector holds: keys and buttons it left pressed
  // are released and the desktop's keyboard mapping is put back. A later
  // call starts afresh.
  [[nodiscard]] virtual Status Close() = 0;
};

// NewInjector returns this platform's injector: on Linux the X11 one (XTest,
// connecting to $DISPLAY on first use); on a platform without a backend one
// whose Supported is false with NoBackendReason and whose calls fail with
// "input: no input injection on this platform".
std::unique_ptr<Injector> NewInjector();

}  // namespace tavmir::input
