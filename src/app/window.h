// Showing the app page to the user: the process's one desktop shell
// (shell.h) over this platform's window, browser and tray.
//
// Start-up calls SetIconPNG once, then runUIWindow (the default mode) or
// showAppOnce (the open command, another instance already running), from
// the main thread. The shell lives until the process ends and is never
// destroyed: the process ends through base::ExitNow while its threads run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavmir::app {

// SetIconPNG gives the app's picture (window and tray icon) before the
// first window opens; png must stay valid for the life of the process.
void SetIconPNG(std::string_view png);

// runUIWindow serves the app (serve) and shows it: the native window, else
// a browser app window, else the default browser; calls stop when it ends.
void runUIWindow(const base::Context& ctx, const std::function<void()>& stop, const std::string& url,
                 std::function<Status()> serve, base::Logger& log);

// openNativeWindow shows url in a native window and returns true once it
// has closed, false when none could be created (or the page went to a
// browser instead). openWindow starts a browser app window onto url (ended
// with ctx), else the default browser, and returns at once. Both start the
// tray icon once per process when withTray is set.
bool openNativeWindow(const std::string& url, base::Logger& log, bool withTray = true);
void openWindow(const base::Context& ctx, const std::string& url, base::Logger& log, bool withTray = true);

// showAppOnce shows url for a process that ends right after: no tray icon.
void showAppOnce(const std::string& url, base::Logger& log);

// waitForUI waits until url answers, at most 6 s.
void waitForUI(const std::string& url);

}  // namespace tavmir::app
