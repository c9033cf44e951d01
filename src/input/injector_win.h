// Private: the SendInput injector with its two system calls replaceable, so
// the tests can read the records it builds without moving the real pointer.
// Includes windows.h; for injector_win.cpp and its tests only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "input/injector.h"

namespace tavmir::input {

struct WinInputAPI {
  // SendInput(count, records, cbSize) -> number injected.
  std::function<UINT(UINT, INPUT*, int)> sendInput;
  // GetSystemMetrics(index).
  std::function<int(int)> metric;
};

// NewWinInjector returns the winInjector on the given calls (empty members:
// the system's own).
std::unique_ptr<Injector> NewWinInjector(WinInputAPI api);

// TextPiece is how many UTF-16 units Text injects per SendInput call.
inline constexpr size_t TextPiece = 64;

// MouseWheelStep is one wheel notch in mouseData units.
inline constexpr int MouseWheelStep = 120;

}  // namespace tavmir::input
