// The GTK thread: gtk_init_check, then gtk_main for the rest of the process.
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/gtk_loop.h"
#include "base/event.h"

namespace tavmir::app::gtk {

namespace {

struct loopState {
  std::once_flag once;
  base::Event ready;
  bool ok = false;  // written before ready is set
  std::thread::id id;
};

loopState& state() {
  static loopState* s = new loopState;  // never destroyed: the thread outlives every static
  return *s;
}

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool Available() {
  loopState& s = state();
  std::call_once(s.once, [&s] {
    std::thread([&s] {
      s.id = std::this_thread::get_id();
      s.ok = gtk_init_check(nullptr, nullptr);
      // The default main context belongs to this thread from here on, so
      // that work posted from elsewhere runs here and nowhere else.
      if (s.ok) g_main_context_acquire(g_main_context_default());
      s.ready.Set();
      if (s.ok) gtk_main();
    }).detach();
  });
  s.ready.Wait();
  return s.ok;
}

bool OnThread() {
  loopState& s = state();
  return s.ready.IsSet() && s.id == std::this_thread::get_id();
}

void Post(std::function<void()> fn) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, runPosted,
                             new std::function<void()>(std::move(fn)), deletePosted);
}

void Call(const std::function<void()>& fn) {
  if (OnThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  Post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

GdkPixbuf* PixbufFromPNG(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb != nullptr) g_object_ref(pb);
  }
  g_object_unref(loader);
  return pb;
}

}  // namespace tavmir::app::gtk
