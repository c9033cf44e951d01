// Private: options of the Windows clipboard, for its tests.
#pragma once

#include <chrono>
#include <memory>

#include "clipboard/clipboard.h"

namespace tavmir::clipboard {

// How long Get and Set keep trying while another program holds the
// clipboard open, before they fail with
// "clipboard: another program holds the clipboard open".
inline constexpr std::chrono::milliseconds WinOpenPatience{500};

// NewWinClipboard returns the winClipboard with a given patience.
std::unique_ptr<Clipboard> NewWinClipboard(std::chrono::milliseconds patience);

}  // namespace tavmir::clipboard
