// Private: the X11 clipboard's factory with options, for NewClipboard and
// for tests that use a private X server. Does not include any X header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "clipboard/clipboard.h"

namespace tavmir::clipboard {

struct X11Options {
  std::string display;  // X display name; empty: $DISPLAY
  // Texts longer than this go to a reader in parts (the INCR protocol);
  // 0: as much as one request to the server can carry.
  size_t incrChunk = 0;
  // How long a reader waits for the selection's owner to answer (each part
  // of an incremental transfer gets as long again).
  std::chrono::milliseconds ownerWait{1000};
};

// NewX11Clipboard returns an x11Clipboard. Each Get opens a connection of
// its own; each Set hands the text to a helper thread that owns the
// CLIPBOARD selection until another client takes it.
std::unique_ptr<Clipboard> NewX11Clipboard(X11Options options);

}  // namespace tavmir::clipboard
