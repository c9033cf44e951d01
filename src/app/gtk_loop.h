// The one GTK thread of the process (Linux). Private to the app module.
//
// GTK is not thread-safe: every GTK and WebKitGTK call of the program runs
// on one thread, started on first use, which initialises GTK and then runs
// its main loop for the rest of the process. Other threads hand work to it
// through the main loop. The thread is never joined: the process ends
// through base::ExitNow while it runs.
#pragma once

#include <functional>
#include <string_view>

struct _GdkPixbuf;  // GdkPixbuf, from GDK

namespace tavmir::app::gtk {

// Available starts the GTK thread on first use and reports whether GTK
// could open the display ($DISPLAY). Any thread.
bool Available();

// OnThread reports whether the caller is the GTK thread.
bool OnThread();

// Post runs fn on the GTK thread and returns at once (on the GTK thread
// itself fn runs at once). Only after Available() returned true.
void Post(std::function<void()> fn);

// Call runs fn on the GTK thread and waits until it has run.
void Call(const std::function<void()>& fn);

// PixbufFromPNG decodes a PNG held in memory (the window's and the tray's
// icon): a new reference the caller releases with g_object_unref, or
// nullptr when it does not decode. GTK thread.
_GdkPixbuf* PixbufFromPNG(std::string_view png);

}  // namespace tavmir::app::gtk
