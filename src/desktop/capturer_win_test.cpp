// The GDI capturer under the system's window manager (wine on Xvfb in the
// tests): a window of known colours is captured exactly, the pointer is
// found, indices out of range fail by name, and a stream's view reports an
// idle screen as unchanged.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/capturer.h"

namespace tavmir::desktop {
namespace {

using namespace std::chrono_literals;

// Handles WM_PAINT itself and leaves other messages to DefWindowProcW. The BeginPaint/EndPaint
// pair also validates the update region; without it Windows would keep producing WM_PAINT and the
// inner loop of pump would not run dry.
LRESULT CALLBACK paintProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    RECT rc;
    ::GetClientRect(hwnd, &rc);
    // Left half pure red, right half a blue-green, so that channel order
    // mistakes show.
    RECT left{0, 0, rc.right / 2, rc.bottom}, right{rc.right / 2, 0, rc.right, rc.bottom};
    // The three channels of the second colour differ, so a red/blue swap would read back as 230,
    // 120, 10 instead of 10, 120, 230.
    HBRUSH red = ::CreateSolidBrush(RGB(255, 0, 0)), teal = ::CreateSolidBrush(RGB(10, 120, 230));
    ::FillRect(dc, &left, red);
    ::FillRect(dc, &right, teal);
    ::DeleteObject(red);
    ::DeleteObject(teal);
    ::EndPaint(hwnd, &ps);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// paintedWindow is a topmost popup at (x, y) of w x h, pumped until it has
// painted.
struct paintedWindow {
  HWND hwnd = nullptr;
  paintedWindow(int x, int y, int w, int h) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    // More than one test builds this window in the same process. A repeated registration fails,
    // its result is ignored, and CreateWindowExW uses the class already registered.
    wc.lpszClassName = L"TavmirCaptureTestWindow";
    ::RegisterClassW(&wc);
    // WS_POPUP alone gives no border or caption, so the client area is the full w x h and the
    // colours start exactly at (x, y).
    hwnd = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y, w, h,
                             nullptr, nullptr, wc.hInstance, nullptr);
    ::UpdateWindow(hwnd);
    pump(300ms);
  }
  ~paintedWindow() {
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }
  // Must run on the thread that created the window, because PeekMessageW only sees the calling
  // thread's messages. It keeps going for the whole of d, even once the queue is empty.
  static void pump(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
};

// No bounds check: x and y must lie inside the frame.
const uint8_t* px(const Frame& f, int x, int y) { return f.Row(y) + static_cast<size_t>(x) * 4; }

TEST(WinCapturer, MonitorsMatchTheVirtualScreen) {
  auto cap = NewCapturer();
  auto mons = cap->Monitors();
  ASSERT_TRUE(mons) << mons.error().message();
  ASSERT_FALSE(mons->empty());
  EXPECT_EQ((*mons)[0].Name, "Display 1");
  int primaries = 0;
  for (const auto& m : *mons) primaries += m.Primary ? 1 : 0;
  EXPECT_EQ(primaries, 1);
  // SM_CXSCREEN is the primary monitor's width, so this expects the primary to be enumerated
  // first.
  EXPECT_EQ((*mons)[0].Width, ::GetSystemMetrics(SM_CXSCREEN));
}

TEST(WinCapturer, WindowColoursComeBackExactlyWithOpaqueAlpha) {
  paintedWindow w(100, 80, 200, 100);
  ASSERT_NE(w.hwnd, nullptr);
  auto cap = NewCapturer();
  auto mons = cap->Monitors();
  ASSERT_TRUE(mons);
  auto f = cap->Capture(0);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Width, (*mons)[0].Width);
  EXPECT_EQ(f->Stride, f->Width * 4);
  ASSERT_EQ(f->Pix.size(), static_cast<size_t>(f->Stride) * static_cast<size_t>(f->Height));
  // Windows are placed in virtual-screen coordinates but frames start at the monitor's corner,
  // hence the subtraction.
  const int mx = 100 - (*mons)[0].X, my = 80 - (*mons)[0].Y;
  const uint8_t red[4] = {255, 0, 0, 255}, teal[4] = {10, 120, 230, 255};
  EXPECT_EQ(std::memcmp(px(*f, mx + 5, my + 5), red, 4), 0);
  // The 200-pixel width splits at 100: column 99 is the last red one and column 100 the first of
  // the other colour, so an offset of one pixel shows.
  EXPECT_EQ(std::memcmp(px(*f, mx + 99, my + 99), red, 4), 0);
  EXPECT_EQ(std::memcmp(px(*f, mx + 100, my), teal, 4), 0);
  EXPECT_EQ(std::memcmp(px(*f, mx + 199, my + 50), teal, 4), 0);
  // A step of whole pixels stays on alpha bytes, and 997 drifts across the columns: at width 1920
  // the second and third samples are column 997 of row 0 and column 74 of row 1.
  for (size_t i = 3; i < f->Pix.size(); i += 4 * 997) ASSERT_EQ(f->Pix[i], 255) << "alpha at byte " << i;
}

TEST(WinCapturer, IndicesOutOfRangeFailByName) {
  auto cap = NewCapturer();
  auto mons = cap->Monitors();
  ASSERT_TRUE(mons);
  const int n = static_cast<int>(mons->size());
  for (int index : {-1, n, n + 5}) {
    auto f = cap->Capture(index);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "desktop: monitor " + std::to_string(index) + " out of range");
  }
}

TEST(WinCapturer, PointerPositionIsInTheMonitorsPixels) {
  auto cap = NewCapturer();
  auto* cur = dynamic_cast<CursorCapturer*>(cap.get());
  ASSERT_NE(cur, nullptr);
  auto mons = cap->Monitors();
  ASSERT_TRUE(mons);
  const auto& m = (*mons)[0];
  ASSERT_TRUE(::SetCursorPos(m.X + 123, m.Y + 45));
  std::optional<CursorState> s;
  // Polls for up to about a second, as the new position may not be reported at once.
  for (int i = 0; i < 50; i++) {
    s = cur->Cursor(0);
    if (s && s->X == 123 && s->Y == 45) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->X, 123);
  EXPECT_EQ(s->Y, 45);
  EXPECT_EQ(cur->Cursor(static_cast<int>(mons->size())), std::nullopt);
}

TEST(WinCapturer, StreamViewsReportChangesOnly) {
  auto cap = NewCapturer();
  auto* views = dynamic_cast<DamageViews*>(cap.get());
  ASSERT_NE(views, nullptr);
  // Declared after cap, so it is destroyed first; a view must not outlive its source.
  auto view = views->NewDamageView();
  auto* d = dynamic_cast<DamageCapturer*>(view.get());
  ASSERT_NE(d, nullptr);
  auto first = d->CaptureDamage(0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->key);

  // Created after the first capture set the baseline, and alive to the end of the test, so closing
  // it cannot disturb the idle captures below.
  paintedWindow w(300, 200, 64, 64);
  auto changed = d->CaptureDamage(0);
  ASSERT_TRUE(changed);
  ASSERT_FALSE(changed->dirty.empty()) << "a new window is a change";
  auto mons = cap->Monitors();
  const Rect win{300 - (*mons)[0].X, 200 - (*mons)[0].Y, 64, 64};
  for (const auto& r : changed->dirty) {
    // Allows a 64-pixel margin on each side, since damage comes in tiles rather than exact
    // outlines: 64 + 64 + 64 = 192.
    EXPECT_TRUE(Intersects(r, Rect{win.X - 64, win.Y - 64, 192, 192})) << "dirty rect far from the window";
  }
  std::vector<Rect> dirty;
  // Late painting may still show up in the first captures; one empty result within three is
  // enough.
  for (int i = 0; i < 3; i++) {
    auto idle = d->CaptureDamage(0);
    ASSERT_TRUE(idle);
    dirty = idle->dirty;
    if (dirty.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dirty.empty()) << "an idle screen keeps reporting changes";
}

}  // namespace
}  // namespace tavmir::desktop
