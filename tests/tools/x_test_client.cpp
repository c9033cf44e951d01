// x_test_client: a small X client that the browser tests and the video
// latency script run on the remote device's private X server. It shows a
// picture the tests can recognise in what the browser shows, reports the
// input that reaches it, and paints markers on request.
//
//   x_test_client -display :N
//
// It covers the whole screen with one override-redirect window (no window
// manager needed), paints the test pattern, takes the keyboard focus and
// writes one line per report to standard output:
//   rect X Y W H RRGGBB        one rectangle of the test pattern (before ready)
//   ready W H                  the pattern is on the screen (W x H pixels)
//   press B X Y, release B X Y a mouse button (X numbering: 1 left, 2 middle,
//                              3 right) at root pixel X,Y
//   key NAME                   a key press; NAME is the keysym's name after
//                              the modifiers (XLookupString), e.g. "T", "a",
//                              "space", "Return", "Cyrillic_zhe"
//   filled T                   a fill is on the screen (the server has done
//                              it); T is the wall-clock time in milliseconds
//   pointer X Y                the pointer position, answering "pointer"
// Commands on standard input, one per line:
//   fill X Y W H RRGGBB        paint a rectangle, then report "filled T"
//   pattern                    paint the test pattern again
//   pointer                    report the pointer position
// It ends at the end of standard input or when the X server goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rect {
  int x, y, w, h;
  unsigned long rgb;
};

// The test pattern: eight bars of distinct, saturated colours over the top
// three quarters and a band of four greys below, all large enough that a
// scaled JPEG keeps their colours in the middle.
std::vector<Rect> patternRects(int w, int h) {
  static const unsigned long bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                       0xff00ff, 0xff0000, 0x0000ff, 0x000000};
  static const unsigned long greys[] = {0x202020, 0x606060, 0xa0a0a0, 0xe0e0e0};
  std::vector<Rect> out;
  const int top = h * 3 / 4;
  for (int i = 0; i < 8; i++) {
    int x0 = w * i / 8, x1 = w * (i + 1) / 8;
    out.push_back({x0, 0, x1 - x0, top, bars[i]});
  }
  for (int i = 0; i < 4; i++) {
    int x0 = w * i / 4, x1 = w * (i + 1) / 4;
    out.push_back({x0, top, x1 - x0, h - top, greys[i]});
  }
  return out;
}

double wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class Client {
 public:
  Client(Display* d) : d_(d) {
    const int screen = DefaultScreen(d_);
    w_ = DisplayWidth(d_, screen);
    h_ = DisplayHeight(d_, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, screen);
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    win_ = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    XMapRaised(d_, win_);
    // Paint once the window is on the screen.
    for (XEvent ev;;) {
      XWindowEvent(d_, win_, StructureNotifyMask, &ev);
      if (ev.type == MapNotify) break;
    }
    paintPattern();
    XSetInputFocus(d_, win_, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
    for (const Rect& r : patternRects(w_, h_)) std::printf("rect %d %d %d %d %06lx\n", r.x, r.y, r.w, r.h, r.rgb);
    std::printf("ready %d %d\n", w_, h_);
    std::fflush(stdout);
  }

  // run serves X events and commands until standard input ends or the
  // server goes away.
  int run() {
    std::string pending;
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
      while (XPending(d_) > 0) handleEvent();
      std::fflush(stdout);
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) continue;
      // A server that went away ends the program here or, inside XPending,
      // through Xlib's I/O error handler.
      if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) return 0;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          command(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        std::fflush(stdout);
      }
    }
  }

 private:
  void fill(const Rect& r) {
    XSetForeground(d_, gc_, r.rgb);
    XFillRectangle(d_, win_, gc_, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  }
  void paintPattern() {
    for (const Rect& r : patternRects(w_, h_)) fill(r);
  }

  void handleEvent() {
    XEvent ev;
    XNextEvent(d_, &ev);
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paintPattern();
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s %u %d %d\n", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button,
                    ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case KeyPress: {
        char text[32];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
        if (name != nullptr) {
          std::printf("key %s\n", name);
        } else {
          std::printf("key 0x%lx\n", static_cast<unsigned long>(sym));
        }
        break;
      }
      case MappingNotify:
        // Keys typed on remapped keycodes are looked up in the new map.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      default:
        break;
    }
  }

  void grab(const std::string& path) {
    Window root = DefaultRootWindow(d_);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, root, &a);
    XImage* im = XGetImage(d_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    if (im == nullptr || f == nullptr) {
      if (im != nullptr) XDestroyImage(im);
      if (f != nullptr) std::fclose(f);
      std::printf("error grab failed: %s\n", path.c_str());
      return;
    }
    std::string row(static_cast<size_t>(a.width) * 3, '\0');
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(im, x, y);
        row[x * 3] = static_cast<char>((p >> 16) & 0xff);
        row[x * 3 + 1] = static_cast<char>((p >> 8) & 0xff);
        row[x * 3 + 2] = static_cast<char>(p & 0xff);
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    XDestroyImage(im);
    std::printf("grabbed %d %d\n", a.width, a.height);
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "fill") {
      Rect r{};
      std::string colour;
      if (!(in >> r.x >> r.y >> r.w >> r.h >> colour) || r.w <= 0 || r.h <= 0) {
        std::printf("error bad fill: %s\n", line.c_str());
        return;
      }
      r.rgb = std::strtoul(colour.c_str(), nullptr, 16);
      fill(r);
      XSync(d_, False);
      std::printf("filled %.3f\n", wallMs());
    } else if (word == "pattern") {
      paintPattern();
      XSync(d_, False);
      std::printf("filled %.3f\n", wallMs());
    } else if (word == "grab") {
      // grab PATH: the whole screen as it is now, 3 bytes (R, G, B) per
      // pixel, row by row, written to PATH.
      std::string path;
      in >> path;
      grab(path);
    } else if (word == "pointer") {
      Window root, child;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d_, win_, &root, &child, &rx, &ry, &wx, &wy, &mask);
      std::printf("pointer %d %d\n", rx, ry);
    } else if (!word.empty()) {
      std::printf("error unknown command: %s\n", word.c_str());
    }
  }

  Display* d_;
  Window win_ = 0;
  GC gc_ = nullptr;
  int w_ = 0, h_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* name = nullptr;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "-display") == 0) name = argv[i + 1];
  }
  if (name == nullptr) {
    std::fprintf(stderr, "usage: x_test_client -display :N\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    std::fprintf(stderr, "x_test_client: cannot open display %s\n", name);
    return 1;
  }
  Client c(d);
  int rc = c.run();
  XCloseDisplay(d);
  return rc;
}
