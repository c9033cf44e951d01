// x11Capturer: screen capture, damage tracking and pointer state on X11.
//
// Monitors come from RandR (XRRGetMonitors, active monitors in the server's
// order); a server without RandR 1.5 shows one monitor covering the root
// window. Pixels are copied with MIT-SHM into a shared-memory image kept per
// monitor between calls (re-created when the monitor's size changes), or with
// plain XGetImage when shared memory is unavailable (remote display, server
// without the extension, attach refused). A shared-memory capture asks for the
// monitor in a few horizontal stripes at once over the connection's XCB side,
// and converts each stripe as soon as the server has written it, so the
// server's copy and our pixel conversion overlap. Damage comes from XDamage on the
// root window, the pointer from XQueryPointer and its visibility from the
// XFixes cursor image.
//
// One Display connection per capturer, opened on first use; mu_ serialises
// every use of it, so the capturer may be called from any thread. X protocol
// errors never end the process: a process-wide handler records them for the
// calling thread, and a per-display exit handler turns a lost connection into
// an error value (the connection is then dropped and re-opened on the next
// call).
#include "desktop/capturer_x11.h"
#include "desktop/convert.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
// Xlib's Status macro would shadow tavmir::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"

namespace tavmir::desktop {
namespace {

// Error code of the last X protocol error seen by this thread (0 = none).
thread_local int tlsXError = 0;

int onXError(Display*, XErrorEvent* e) {
  tlsXError = e->error_code;
  return 0;
}

// Displays opened by capturers; the process-wide I/O error handler lets
// these survive a lost connection and leaves every other display to the
// handler installed before.
std::mutex gDisplaysMu;  // guards gDisplays
std::set<Display*> gDisplays;
XIOErrorHandler gPrevIOHandler = nullptr;

int onXIOError(Display* d) {
  {
    std::lock_guard lock(gDisplaysMu);
    if (gDisplays.count(d) != 0) return 0;  // our exit handler takes over
  }
  return gPrevIOHandler != nullptr ? gPrevIOHandler(d) : 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(onXError);
    gPrevIOHandler = XSetIOErrorHandler(onXIOError);
  });
}

void trackDisplay(Display* d, bool add) {
  std::lock_guard lock(gDisplaysMu);
  if (add) {
    gDisplays.insert(d);
  } else {
    gDisplays.erase(d);
  }
}

// Called by Xlib instead of exit() when the connection breaks; returning
// leaves the Display unusable but the process alive.
void onIOErrorExit(Display*, void* user) {
  static_cast<std::atomic<bool>*>(user)->store(true);
}

// More dirty rectangles than this are merged into their bounding box, which
// keeps the encoder's tile/rectangle test cheap.
constexpr size_t kMaxDirtyRects = 128;

struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  int width = 0;
  int height = 0;
};

// Damage bookkeeping of one monitor index between CaptureDamage calls.
struct DamageState {
  Rect rect;                  // the monitor's rectangle when last captured
  std::vector<Rect> pending;  // damage since then, in the monitor's pixels
};

int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

int bitsOf(unsigned long mask) {
  int n = 0;
  for (; mask != 0; mask >>= 1) n += static_cast<int>(mask & 1);
  return n;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  unsigned long v = (pixel & mask) >> shiftOf(mask);
  int bits = bitsOf(mask);
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  unsigned long max = (1ul << bits) - 1;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

bool hostLittleEndian() {
  const uint16_t one = 1;
  uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// frameFor allocates an RGBA frame of w x h whose pixels are then written.
Frame frameFor(int w, int h) {
  Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  f.Pix.resize(static_cast<size_t>(f.Stride) * static_cast<size_t>(h));
  return f;
}

// convertRows converts rows [y0, y1) of a ZPixmap image as wide as f into the
// same rows of f, with A = 255.
void convertRows(XImage* img, Frame& f, int y0, int y1) {
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 &&
                    img->green_mask == 0xff00 && img->blue_mask == 0xff &&
                    (img->byte_order == LSBFirst) == hostLittleEndian();
  const auto* data = reinterpret_cast<const uint8_t*>(img->data);
  const auto bpl = static_cast<size_t>(img->bytes_per_line);
  if (fast && bpl == static_cast<size_t>(f.Stride)) {
    // Rows are contiguous on both sides: one run over the whole band.
    ConvertBGRX(data + static_cast<size_t>(y0) * bpl, f.Row(y0),
                static_cast<size_t>(f.Width) * static_cast<size_t>(y1 - y0));
    return;
  }
  for (int y = y0; y < y1; ++y) {
    uint8_t* dst = f.Row(y);
    if (fast) {
      ConvertBGRX(data + static_cast<size_t>(y) * bpl, dst, static_cast<size_t>(f.Width));
      continue;
    }
    for (int x = 0; x < f.Width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      dst[x * 4 + 0] = channel(p, img->red_mask);
      dst[x * 4 + 1] = channel(p, img->green_mask);
      dst[x * 4 + 2] = channel(p, img->blue_mask);
      dst[x * 4 + 3] = 255;
    }
  }
}

// Shared-memory captures are asked for in up to this many stripes of at least
// kMinStripeBytes each: enough to overlap the server's copy with the
// conversion, few enough that the round trips stay cheap.
constexpr int kMaxStripes = 4;
constexpr size_t kMinStripeBytes = size_t{1} << 20;

Rect intersect(const Rect& a, const Rect& b) {
  int x0 = std::max(a.X, b.X), y0 = std::max(a.Y, b.Y);
  int x1 = std::min(a.X + a.W, b.X + b.W), y1 = std::min(a.Y + a.H, b.Y + b.H);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect monitorRect(const Monitor& m) { return Rect{m.X, m.Y, m.Width, m.Height}; }

class x11Capturer final : public DamageCapturer, public CursorCapturer, public DamageViews {
 public:
  explicit x11Capturer(X11Options options) : options_(std::move(options)) {}
  ~x11Capturer() override {
    std::lock_guard lock(mu_);
    closeLocked();
  }

  Result<Frame> Capture(int index) override {
    std::lock_guard lock(mu_);
    auto m = monitorLocked(index);
    if (!m) return MakeError(m.error());
    return grabLocked(*m);
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    closeLocked();
    return OK();
  }

  Result<std::vector<Monitor>> Monitors() override {
    std::lock_guard lock(mu_);
    if (auto st = ensureOpenLocked(); !st) return MakeError(st.error());
    return monitorsLocked();
  }

  Result<DamageFrame> CaptureDamage(int index) override { return captureDamage(0, index); }

  std::unique_ptr<Capturer> NewDamageView() override;

  // captureDamage is CaptureDamage for one view (0: the capturer itself).
  Result<DamageFrame> captureDamage(uint64_t view, int index) {
    std::lock_guard lock(mu_);
    if (auto st = ensureOpenLocked(); !st) return MakeError(st.error());
    auto list = monitorsLocked();
    if (!list) return MakeError(list.error());
    if (index < 0 || index >= static_cast<int>(list->size())) {
      return MakeError(base::Sprintf("desktop: monitor %d out of range", index));
    }
    const Monitor& m = (*list)[static_cast<size_t>(index)];
    ensureDamageLocked();
    // Collect damage before copying pixels: a change after this point shows up
    // in the next call (possibly twice), never not at all.
    if (auto st = collectDamageLocked(); !st) return MakeError(st.error());

    auto frame = grabLocked(m);
    if (!frame) return MakeError(frame.error());

    DamageFrame out;
    out.frame = std::move(*frame);
    auto& states = views_[view];
    auto it = states.find(index);
    const Rect r = monitorRect(m);
    if (it == states.end() || !(it->second.rect == r)) {
      out.key = true;
      out.dirty = {Rect{0, 0, m.Width, m.Height}};
      states[index] = DamageState{r, {}};
    } else if (damage_ == 0) {
      // No damage tracking on this server: everything may have changed.
      out.dirty = {Rect{0, 0, m.Width, m.Height}};
    } else {
      out.dirty = std::move(it->second.pending);
      it->second.pending.clear();
    }
    return out;
  }

  std::optional<CursorState> Cursor(int index) override {
    std::lock_guard lock(mu_);
    if (!ensureOpenLocked()) return std::nullopt;
    auto list = monitorsLocked();
    if (!list || index < 0 || index >= static_cast<int>(list->size())) return std::nullopt;
    const Monitor& m = (*list)[static_cast<size_t>(index)];

    Window rootRet = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    Bool same = XQueryPointer(dpy_, root_, &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
    if (lostLocked()) return std::nullopt;
    if (xfixes_) {
      if (XFixesCursorImage* ci = XFixesGetCursorImage(dpy_)) {
        if (ci->cursor_serial != cursorSerial_) {
          cursorSerial_ = ci->cursor_serial;
          cursorShown_ = false;
          const size_t n = static_cast<size_t>(ci->width) * ci->height;
          for (size_t i = 0; i < n; ++i) {
            if ((ci->pixels[i] & 0xff000000ul) != 0) {
              cursorShown_ = true;
              break;
            }
          }
        }
        XFree(ci);
      }
      // A NULL image (the cursor's owner went away) keeps the last state.
      if (lostLocked()) return std::nullopt;
    }
    CursorState cs;
    cs.X = rx - m.X;
    cs.Y = ry - m.Y;
    cs.Visible = same && cursorShown_ && cs.X >= 0 && cs.Y >= 0 && cs.X < m.Width &&
                 cs.Y < m.Height;
    return cs;
  }

 private:
  Status ensureOpenLocked() {
    if (dpy_ != nullptr && broken_.load()) dropLocked();
    if (dpy_ != nullptr) return OK();
    installErrorHandler();
    Display* d = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
    if (d == nullptr) return MakeError("desktop: cannot open display");
    broken_.store(false);
    XSetIOErrorExitHandler(d, onIOErrorExit, &broken_);
    trackDisplay(d, true);
    dpy_ = d;
    root_ = DefaultRootWindow(d);

    int evBase = 0, errBase = 0, major = 0, minor = 0;
    randr_ = XRRQueryExtension(d, &evBase, &errBase) && XRRQueryVersion(d, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
    shm_ = options_.shm && XShmQueryExtension(d);
    int fixMajor = 0, fixMinor = 0;
    xfixes_ = XFixesQueryExtension(d, &evBase, &errBase) &&
              XFixesQueryVersion(d, &fixMajor, &fixMinor) && fixMajor >= 2;
    hasDamage_ = xfixes_ && XDamageQueryExtension(d, &evBase, &errBase);
    if (lostLocked()) return MakeError("desktop: display connection lost");
    return OK();
  }

  // lostLocked reports (and handles) a broken connection after an Xlib call.
  bool lostLocked() {
    if (!broken_.load()) return false;
    dropLocked();
    return true;
  }

  // dropLocked forgets a broken connection. Xlib cannot talk to a dead server,
  // so only client-side memory is released; the Display itself is leaked
  // because closing it would write to the dead socket again.
  void dropLocked() {
    for (auto& [idx, s] : shm_images_) {
      (void)idx;
      releaseShmLocked(s, /*server=*/false);
    }
    shm_images_.clear();
    for (auto& [v, states] : views_) states.clear();
    damage_ = 0;
    region_ = 0;
    trackDisplay(dpy_, false);
    dpy_ = nullptr;
  }

  void closeLocked() {
    if (dpy_ == nullptr) return;
    if (broken_.load()) {
      dropLocked();
      return;
    }
    for (auto& [idx, s] : shm_images_) {
      (void)idx;
      releaseShmLocked(s, /*server=*/true);
    }
    shm_images_.clear();
    for (auto& [v, states] : views_) states.clear();
    if (damage_ != 0) XDamageDestroy(dpy_, damage_);
    if (region_ != 0) XFixesDestroyRegion(dpy_, region_);
    damage_ = 0;
    region_ = 0;
    trackDisplay(dpy_, false);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  Result<std::vector<Monitor>> monitorsLocked() {
    std::vector<Monitor> list;
    if (randr_) {
      int n = 0;
      XRRMonitorInfo* info = XRRGetMonitors(dpy_, root_, True, &n);
      if (lostLocked()) return MakeError("desktop: display connection lost");
      if (info == nullptr) return MakeError("desktop: XRRGetMonitors failed");
      for (int i = 0; i < n; ++i) {
        Monitor m;
        m.Index = static_cast<int>(list.size());
        m.Name = base::Sprintf("Display %d", m.Index + 1);
        m.X = info[i].x;
        m.Y = info[i].y;
        m.Width = info[i].width;
        m.Height = info[i].height;
        m.Primary = info[i].primary != 0;
        list.push_back(std::move(m));
      }
      XRRFreeMonitors(info);
    } else {
      Screen* s = DefaultScreenOfDisplay(dpy_);
      list.push_back(Monitor{0, "Display 1", 0, 0, WidthOfScreen(s), HeightOfScreen(s), true});
    }
    if (list.empty()) return MakeError("desktop: no monitors found");
    return list;
  }

  Result<Monitor> monitorLocked(int index) {
    if (auto st = ensureOpenLocked(); !st) return MakeError(st.error());
    auto list = monitorsLocked();
    if (!list) return MakeError(list.error());
    if (index < 0 || index >= static_cast<int>(list->size())) {
      return MakeError(base::Sprintf("desktop: monitor %d out of range", index));
    }
    return (*list)[static_cast<size_t>(index)];
  }

  void releaseShmLocked(ShmImage& s, bool server) {
    if (s.image == nullptr) return;
    if (server) {
      XShmDetach(dpy_, &s.info);
      XSync(dpy_, False);
    }
    s.image->data = nullptr;
    XDestroyImage(s.image);
    s.image = nullptr;
    if (s.info.shmaddr != nullptr && s.info.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(s.info.shmaddr);
    }
    s.info = XShmSegmentInfo{};
  }

  // shmImageLocked returns the shared-memory image for monitor index at the
  // given size, creating or re-creating it when needed; nullptr when shared
  // memory cannot be set up (the caller then falls back to XGetImage and
  // MIT-SHM stays off for this connection).
  ShmImage* shmImageLocked(int index, int w, int h) {
    ShmImage& s = shm_images_[index];
    if (s.image != nullptr && s.width == w && s.height == h) return &s;
    releaseShmLocked(s, true);

    const int screen = DefaultScreen(dpy_);
    s.image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen),
                              static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap, nullptr,
                              &s.info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (s.image == nullptr) return disableShmLocked(index);
    const size_t bytes =
        static_cast<size_t>(s.image->bytes_per_line) * static_cast<size_t>(s.image->height);
    s.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.info.shmid < 0) return disableShmLocked(index);
    s.info.shmaddr = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
    if (s.info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(s.info.shmid, IPC_RMID, nullptr);
      return disableShmLocked(index);
    }
    s.image->data = s.info.shmaddr;
    s.info.readOnly = False;
    tlsXError = 0;
    Bool ok = XShmAttach(dpy_, &s.info);
    XSync(dpy_, False);
    // Marked for removal now: the segment disappears with the last detach,
    // even if this process dies.
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    if (!ok || tlsXError != 0 || broken_.load()) return disableShmLocked(index);
    s.width = w;
    s.height = h;
    return &s;
  }

  // disableShmLocked drops monitor index's shared-memory image (detaching it
  // from the server when attached) and turns MIT-SHM off for this connection.
  ShmImage* disableShmLocked(int index, bool attached = false) {
    releaseShmLocked(shm_images_[index], attached);
    shm_images_.erase(index);
    shm_ = false;
    return nullptr;
  }

  Result<Frame> grabLocked(const Monitor& m) {
    if (m.Width <= 0 || m.Height <= 0) return MakeError("desktop: empty monitor");
    if (shm_) {
      if (ShmImage* s = shmImageLocked(m.Index, m.Width, m.Height)) return grabShmLocked(*s, m);
      if (lostLocked()) return MakeError("desktop: display connection lost");
    }
    return grabPlainLocked(m);
  }

  Result<Frame> grabPlainLocked(const Monitor& m) {
    tlsXError = 0;
    XImage* img = XGetImage(dpy_, root_, m.X, m.Y, static_cast<unsigned>(m.Width),
                            static_cast<unsigned>(m.Height), AllPlanes, ZPixmap);
    if (lostLocked()) {
      if (img != nullptr) XDestroyImage(img);
      return MakeError("desktop: display connection lost");
    }
    if (img == nullptr) return MakeError("desktop: XGetImage failed");
    Frame f = frameFor(m.Width, m.Height);
    convertRows(img, f, 0, m.Height);
    XDestroyImage(img);
    return f;
  }

  // grabShmLocked sends one MIT-SHM GetImage per stripe of the monitor at
  // once, then converts each stripe when its reply says the server has
  // written it into the segment.
  Result<Frame> grabShmLocked(ShmImage& s, const Monitor& m) {
    xcb_connection_t* xc = XGetXCBConnection(dpy_);
    const auto bpl = static_cast<size_t>(s.image->bytes_per_line);
    const size_t total = bpl * static_cast<size_t>(m.Height);
    const int stripes = static_cast<int>(
        std::clamp<size_t>(total / kMinStripeBytes, 1, static_cast<size_t>(kMaxStripes)));
    const int rows = (m.Height + stripes - 1) / stripes;

    xcb_shm_get_image_cookie_t cookies[kMaxStripes];
    for (int k = 0; k < stripes; ++k) {
      const int y0 = k * rows;
      const int h = std::min(rows, m.Height - y0);
      cookies[k] = xcb_shm_get_image(
          xc, static_cast<xcb_drawable_t>(root_), static_cast<int16_t>(m.X),
          static_cast<int16_t>(m.Y + y0), static_cast<uint16_t>(m.Width),
          static_cast<uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
          static_cast<xcb_shm_seg_t>(s.info.shmseg), static_cast<uint32_t>(y0 * bpl));
    }
    xcb_flush(xc);

    Frame f = frameFor(m.Width, m.Height);
    bool failed = false;
    bool layout = false;  // the server wrote rows of another length than the image's
    for (int k = 0; k < stripes; ++k) {
      const int y0 = k * rows;
      const int h = std::min(rows, m.Height - y0);
      xcb_generic_error_t* err = nullptr;
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xc, cookies[k], &err);
      // Every reply is collected, even after a failure, so none is left queued.
      if (reply == nullptr) {
        failed = true;
      } else if (reply->size != static_cast<uint32_t>(bpl * static_cast<size_t>(h))) {
        failed = layout = true;
      } else if (!failed) {
        convertRows(s.image, f, y0, y0 + h);
      }
      std::free(reply);
      std::free(err);
    }
    if (xcb_connection_has_error(xc) != 0) {
      broken_.store(true);
      lostLocked();
      return MakeError("desktop: display connection lost");
    }
    if (layout) {
      // Would fail the same way every time: copy without shared memory.
      disableShmLocked(m.Index, /*attached=*/true);
      return grabPlainLocked(m);
    }
    if (failed) return MakeError("desktop: XShmGetImage failed");
    return f;
  }

  void ensureDamageLocked() {
    if (!hasDamage_ || damage_ != 0) return;
    tlsXError = 0;
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    XSync(dpy_, False);
    if (tlsXError != 0 || broken_.load()) {
      hasDamage_ = false;
      damage_ = 0;
      region_ = 0;
    }
  }

  // collectDamageLocked moves the server's accumulated damage into the
  // pending lists of every monitor captured so far.
  Status collectDamageLocked() {
    if (damage_ == 0) return OK();
    XDamageSubtract(dpy_, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &n);
    // Notify events only say "there is damage"; the region above is the
    // answer, so drop them.
    while (!broken_.load() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    if (lostLocked()) {
      if (rects != nullptr) XFree(rects);
      return MakeError("desktop: display connection lost");
    }
    for (int i = 0; rects != nullptr && i < n; ++i) {
      Rect d{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
      for (auto& [v, states] : views_) {
        for (auto& [idx, st] : states) {
          Rect c = intersect(d, st.rect);
          if (c.W == 0) continue;
          st.pending.push_back(Rect{c.X - st.rect.X, c.Y - st.rect.Y, c.W, c.H});
        }
      }
    }
    if (rects != nullptr) XFree(rects);
    for (auto& [v, states] : views_) {
      for (auto& [idx, st] : states) mergeIfMany(st);
    }
    return OK();
  }

  // mergeIfMany replaces a long pending list by its bounding rectangle.
  static void mergeIfMany(DamageState& st) {
    if (st.pending.size() <= kMaxDirtyRects) return;
    int x0 = st.rect.W, y0 = st.rect.H, x1 = 0, y1 = 0;
    for (const Rect& r : st.pending) {
      x0 = std::min(x0, r.X);
      y0 = std::min(y0, r.Y);
      x1 = std::max(x1, r.X + r.W);
      y1 = std::max(y1, r.Y + r.H);
    }
    st.pending = {Rect{x0, y0, x1 - x0, y1 - y0}};
  }

  // dropView forgets a view's bookkeeping.
  void dropView(uint64_t view) {
    std::lock_guard lock(mu_);
    views_.erase(view);
  }
  uint64_t addView() {
    std::lock_guard lock(mu_);
    uint64_t id = nextView_++;
    views_[id];
    return id;
  }

  const X11Options options_;

  std::mutex mu_;  // guards every member below and every use of dpy_
  Display* dpy_ = nullptr;
  std::atomic<bool> broken_{false};  // set by Xlib when the connection breaks
  Window root_ = 0;
  bool randr_ = false;
  bool shm_ = false;
  bool xfixes_ = false;
  bool hasDamage_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::map<int, ShmImage> shm_images_;  // by monitor index
  // Damage bookkeeping per view (0: the capturer itself), by monitor index.
  std::map<uint64_t, std::map<int, DamageState>> views_;
  uint64_t nextView_ = 1;

  friend class x11View;
  unsigned long cursorSerial_ = 0;
  bool cursorShown_ = true;
};

// x11View is one stream's view of a shared x11Capturer: the connection,
// the monitors, the pixels and the pointer are the source's, the damage
// bookkeeping is its own.
class x11View final : public DamageCapturer, public CursorCapturer {
 public:
  explicit x11View(x11Capturer& src) : src_(src), id_(src.addView()) {}
  ~x11View() override { src_.dropView(id_); }

  Result<Frame> Capture(int index) override { return src_.Capture(index); }
  Status Close() override { return OK(); }  // the connection is the source's
  Result<std::vector<Monitor>> Monitors() override { return src_.Monitors(); }
  Result<DamageFrame> CaptureDamage(int index) override { return src_.captureDamage(id_, index); }
  std::optional<CursorState> Cursor(int index) override { return src_.Cursor(index); }

 private:
  x11Capturer& src_;
  const uint64_t id_;
};

std::unique_ptr<Capturer> x11Capturer::NewDamageView() { return std::make_unique<x11View>(*this); }

}  // namespace

std::unique_ptr<Capturer> NewX11Capturer(X11Options options) {
  return std::make_unique<x11Capturer>(std::move(options));
}

std::unique_ptr<Capturer> NewCapturer() { return NewX11Capturer(X11Options{}); }

}  // namespace tavmir::desktop
