// Private: the X11 backend's factory with options, for NewBackend and for
// tests that use a private X server. Does not include any X header.
#pragma once

#include <memory>
#include <string>

#include "privacy/privacy.h"

namespace tavmir::privacy {

struct X11Options {
  std::string display;  // X display name; empty: $DISPLAY
};

// NewX11Backend returns the X11 backend of one controller. It connects when
// a switch is first turned on; controllers of one process on one display
// share the connection and the saved state (see privacy_x11.cpp).
std::unique_ptr<Backend> NewX11Backend(X11Options options);

}  // namespace tavmir::privacy
