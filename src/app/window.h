// Showing the app page to the user.
//
// openNativeWindow shows a native web-view window and returns true once it
// has closed, or false when none can be created (there is no native web view
// on Linux). openWindow starts a Chromium-based browser in app mode with a
// profile of its own (terminated when ctx ends), else asks the desktop to open
// the address in the default browser, and returns at once. Both are called
// from the main thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace tavmir::app {

bool openNativeWindow(const std::string& url, base::Logger& log);
void openWindow(const base::Context& ctx, const std::string& url, base::Logger& log);

// appWindowArgs are the browser arguments for url: app mode, a private
// profile folder, no first-run pages, and a 920x640 window centred in the
// work area when one is known (width/height > 0).
std::vector<std::string> appWindowArgs(const std::string& url, const std::string& profileDir, int left, int top,
                                       int width, int height);

}  // namespace tavmir::app
