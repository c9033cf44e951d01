// Private: the X11 capturer's factory with options, for NewCapturer and for
// tests that need a specific display or the plain XGetImage path. Does not
// include Xlib.
#pragma once

#include <memory>
#include <string>

#include "desktop/capturer.h"

namespace tavmir::desktop {

struct X11Options {
  std::string display;  // X display name; empty: $DISPLAY
  bool shm = true;      // use MIT-SHM when the server offers it
};

// NewX11Capturer returns an x11Capturer (Capturer + DamageCapturer +
// CursorCapturer). It connects on first use.
std::unique_ptr<Capturer> NewX11Capturer(X11Options options);

}  // namespace tavmir::desktop
