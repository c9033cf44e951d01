// The browser app window's locker and the work area on X11, over XCB: its
// errors come back as values, so a window that vanishes mid-search costs
// nothing and no process-wide Xlib error handler (GTK has its own) is
// touched. Each locker holds a connection of its own, used by one thread.
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/platform.h"

namespace tavmir::app {

namespace {

// The browsers' WM_CLASS class names begin with one of these (compared
// without case): "Chromium", "Chromium-browser", "Google-chrome",
// "Microsoft-edge".
constexpr std::array<std::string_view, 3> kBrowserClasses = {"chromium", "google-chrome", "microsoft-edge"};
constexpr std::string_view kTitleWord = "Tavmir";

// WM_NORMAL_HINTS: 18 CARD32s; flags first, the minimum size at 5 and 6,
// the maximum at 7 and 8.
constexpr uint32_t kPMinSize = 16;
constexpr uint32_t kPMaxSize = 32;
constexpr size_t kSizeHintsLen = 18;

template <typename T>
struct freeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using replyPtr = std::unique_ptr<T, freeReply<T>>;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

class xConnection {
 public:
  xConnection() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && it.rem > 0; i++) xcb_screen_next(&it);
    if (it.rem > 0) {
      root_ = it.data->root;
      width_ = it.data->width_in_pixels;
      height_ = it.data->height_in_pixels;
    }
  }
  ~xConnection() { xcb_disconnect(c_); }
  xConnection(const xConnection&) = delete;
  xConnection& operator=(const xConnection&) = delete;

  bool ok() const { return root_ != XCB_WINDOW_NONE; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  int width() const { return width_; }
  int height() const { return height_; }

  xcb_atom_t atom(const char* name) {
    auto r = replyPtr<xcb_intern_atom_reply_t>(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // property reads a whole property of the given type (any type when
  // XCB_ATOM_ANY); empty when it is missing.
  std::string property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return {};
    auto r = replyPtr<xcb_get_property_reply_t>(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 1 << 16), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return {};
    const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    int len = xcb_get_property_value_length(r.get());
    return std::string(v, static_cast<size_t>(std::max(len, 0)));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  int width_ = 0, height_ = 0;
};

std::vector<uint32_t> cardinals(const std::string& raw) {
  std::vector<uint32_t> out(raw.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

class x11Locker : public WindowLocker {
 public:
  std::optional<uint64_t> FindAppWindow() override {
    if (!x_.ok()) return std::nullopt;
    // With a window manager its client list names the top-level windows;
    // without one they are the root's children.
    std::vector<uint32_t> windows = cardinals(x_.property(x_.root(), clientList_, XCB_ATOM_WINDOW));
    if (windows.empty()) {
      auto tree = replyPtr<xcb_query_tree_reply_t>(
          xcb_query_tree_reply(x_.get(), xcb_query_tree(x_.get(), x_.root()), nullptr));
      if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        windows.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    for (uint32_t w : windows) {
      if (isAppWindow(w)) return w;
    }
    return std::nullopt;
  }

  Result<bool> FixSize(uint64_t window) override {
    auto w = static_cast<xcb_window_t>(window);
    auto geo = replyPtr<xcb_get_geometry_reply_t>(
        xcb_get_geometry_reply(x_.get(), xcb_get_geometry(x_.get(), w), nullptr));
    if (!geo) return MakeError("app: the browser window is gone");
    std::vector<uint32_t> hints = cardinals(x_.property(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS));
    hints.resize(kSizeHintsLen, 0);
    const uint32_t width = geo->width, height = geo->height;
    if ((hints[0] & (kPMinSize | kPMaxSize)) == (kPMinSize | kPMaxSize) && hints[5] == width && hints[6] == height &&
        hints[7] == width && hints[8] == height) {
      return false;
    }
    hints[0] |= kPMinSize | kPMaxSize;
    hints[5] = hints[7] = width;
    hints[6] = hints[8] = height;
    xcb_void_cookie_t ck =
        xcb_change_property_checked(x_.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                                    XCB_ATOM_WM_SIZE_HINTS, 32, static_cast<uint32_t>(hints.size()), hints.data());
    if (xcb_generic_error_t* e = xcb_request_check(x_.get(), ck)) {
      std::free(e);
      return MakeError("app: the browser window cannot be changed");
    }
    return true;
  }

 private:
  bool isAppWindow(xcb_window_t w) {
    auto attr = replyPtr<xcb_get_window_attributes_reply_t>(
        xcb_get_window_attributes_reply(x_.get(), xcb_get_window_attributes(x_.get(), w), nullptr));
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    // WM_CLASS is "instance\0class\0".
    std::string cls = x_.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    size_t nul = cls.find('\0');
    std::string_view className = nul == std::string::npos ? std::string_view() : std::string_view(cls).substr(nul + 1);
    if (!std::any_of(kBrowserClasses.begin(), kBrowserClasses.end(),
                     [&](std::string_view p) { return startsWithNoCase(className, p); })) {
      return false;
    }
    std::string title = x_.property(w, netWMName_, utf8_);
    if (title.empty()) title = x_.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    return title.find(kTitleWord) != std::string::npos;
  }

  xConnection x_;
  xcb_atom_t clientList_ = x_.ok() ? x_.atom("_NET_CLIENT_LIST") : xcb_atom_t{XCB_ATOM_NONE};
  xcb_atom_t netWMName_ = x_.ok() ? x_.atom("_NET_WM_NAME") : xcb_atom_t{XCB_ATOM_NONE};
  xcb_atom_t utf8_ = x_.ok() ? x_.atom("UTF8_STRING") : xcb_atom_t{XCB_ATOM_NONE};
};

}  // namespace

std::unique_ptr<WindowLocker> NewWindowLocker() { return std::make_unique<x11Locker>(); }

std::optional<WorkArea> QueryWorkArea() {
  xConnection x;
  if (!x.ok()) return std::nullopt;
  // _NET_WORKAREA holds left, top, width, height per desktop; the first is
  // the current layout's. Without a window manager nothing is reserved:
  // the whole screen.
  std::vector<uint32_t> v = cardinals(x.property(x.root(), x.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL));
  if (v.size() < 4 || v[2] == 0 || v[3] == 0) {
    if (x.width() <= 0 || x.height() <= 0) return std::nullopt;
    return WorkArea{0, 0, x.width(), x.height()};
  }
  return WorkArea{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

}  // namespace tavmir::app
