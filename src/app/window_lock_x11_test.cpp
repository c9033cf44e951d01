// The browser window's locker and the work area on a private Xvfb without
// a window manager (the locker then reads the root's children).
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "app/platform.h"
#include "desktop/xvfb_test_server.h"

using namespace tavmir::app;

namespace {

// A connection that makes top-level windows as a browser would.
class xClient {
 public:
  xClient() {
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~xClient() { xcb_disconnect(c_); }

  xcb_window_t window(const std::string& instance, const std::string& cls, const std::string& title, bool map = true) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 920, 640, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    std::string wmClass = instance + '\0' + cls + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmClass.size()), wmClass.data());
    xcb_atom_t netName = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8, static_cast<uint32_t>(title.size()),
                        title.data());
    if (map) xcb_map_window(c_, w);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip: all of it is done
    return w;
  }

  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  std::vector<uint32_t> hints(xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    std::vector<uint32_t> out;
    if (r != nullptr) {
      auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
      free(r);
    }
    return out;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

}  // namespace

TEST(WindowLockX11, FindsTheBrowserWindowAndFixesItsSize) {
  tavmir::desktop::testing::Xvfb x(
      tavmir::desktop::testing::Xvfb::Options{.screen = "1280x800x24", .twoMonitors = false});
  ASSERT_TRUE(x.Start());
  ::setenv("DISPLAY", x.name().c_str(), 1);

  // Without a window manager nothing reserves space: the whole screen.
  auto wa = QueryWorkArea();
  ASSERT_TRUE(wa);
  EXPECT_EQ(wa->width, 1280);
  EXPECT_EQ(wa->height, 800);

  xClient c;
  auto locker = NewWindowLocker();
  // Not ours: another program's window with the word, a browser window
  // without it, and an unmapped browser window with it.
  c.window("xterm", "XTerm", "Tavmir notes");
  c.window("chromium", "Chromium", "New Tab");
  c.window("127.0.0.1__", "Chromium", "Tavmir — hidden", false);
  EXPECT_FALSE(locker->FindAppWindow());

  // The other browsers' classes count too.
  for (const char* cls : {"Google-chrome", "Microsoft-edge", "Chromium-browser"}) {
    SCOPED_TRACE(cls);
    xcb_window_t w = c.window("127.0.0.1__", cls, "Tavmir");
    EXPECT_EQ(locker->FindAppWindow(), std::optional<uint64_t>(w));
    c.unmap(w);
  }

  xcb_window_t app = c.window("127.0.0.1__", "Chromium", "Tavmir — удалённый доступ");
  auto found = locker->FindAppWindow();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, app);

  auto changed = locker->FixSize(*found);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  auto h = c.hints(app);
  ASSERT_GE(h.size(), 9u);
  EXPECT_EQ(h[0] & 48u, 48u);  // PMinSize | PMaxSize
  EXPECT_EQ((std::vector<uint32_t>{h[5], h[6], h[7], h[8]}), (std::vector<uint32_t>{920, 640, 920, 640}));
  // Applied again: nothing left to change.
  changed = locker->FixSize(*found);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // A window that is gone cannot be fixed.
  EXPECT_FALSE(locker->FixSize(0x7fffff));
  ::unsetenv("DISPLAY");
}
