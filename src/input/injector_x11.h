// Private: the X11 injector's factory with options, for NewInjector and for
// tests and benchmarks that inject into a display of their own. Includes no
// X header.
#pragma once

#include <memory>
#include <string>

#include "input/injector.h"

namespace tavmir::input {

struct X11InjectorOptions {
  std::string display;  // X display name; empty: $DISPLAY
};

// NewX11Injector returns an x11Injector; it connects on first use.
std::unique_ptr<Injector> NewX11Injector(X11InjectorOptions options);

}  // namespace tavmir::input
