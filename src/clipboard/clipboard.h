// The host's clipboard text.
//
// Clipboard reads and replaces the text of the system clipboard. Only text
// is exchanged, as UTF-8; other formats are neither read nor written. A
// clipboard holding no text (empty, or only a picture) reads as the empty
// text with success.
//
// Ownership and threads: the host's clipboard service holds one (shared by
// the sessions through a shared_ptr); every operation may be called from any
// thread. The system clipboard is shared with every other program, so a
// failure is normal (another program holds it, no display) and is reported,
// never retried.
//
// Errors begin with "clipboard: ", for example "clipboard: cannot open
// display", "clipboard: timed out waiting for the selection owner",
// "clipboard: text too large", "clipboard: cannot own the selection".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmir::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Available reports whether the system clipboard can be reached at all.
  virtual bool Available() = 0;
  // Get returns the clipboard's text (valid UTF-8).
  [[nodiscard]] virtual Result<std::string> Get() = 0;
  // Set replaces the clipboard's content with text (UTF-8; an invalid byte
  // becomes U+FFFD). Readers see the text up to its first NUL character.
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
};

// NewClipboard returns this platform's clipboard: on Linux the X11 one on
// $DISPLAY (x11Clipboard); on a platform without a backend one that is not
// available and whose calls fail.
std::unique_ptr<Clipboard> NewClipboard();

}  // namespace tavmir::clipboard
