// winCapturer: the Windows screen capturer. Monitors come from
// EnumDisplayMonitors; a capture copies one monitor with GDI (BitBlt into a
// top-down 32-bit DIB section) and converts BGRX to RGBA. The object holds no
// state, so any number of threads may capture at once. GDI says nothing about
// what changed, so each stream gets a view that finds the changed tiles by
// comparison (diff_damage.h); the pointer, which BitBlt does not copy, comes
// from GetCursorInfo.
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/wintext.h"
#include "desktop/capturer.h"
#include "desktop/convert.h"
#include "desktop/diff_damage.h"

namespace tavmir::desktop {

namespace {

// One enumeration at a time, process-wide: the system's monitor list is
// read under it so that two sessions never interleave their callbacks.
std::mutex enumMu;

BOOL CALLBACK enumMonitor(HMONITOR mon, HDC, LPRECT, LPARAM data) {
  auto* list = reinterpret_cast<std::vector<Monitor>*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof(MONITORINFO);  // the plain record, 40 bytes
  if (!::GetMonitorInfoW(mon, &info)) return TRUE;
  Monitor m;
  m.Index = static_cast<int>(list->size());
  m.Name = base::Sprintf("Display %d", m.Index + 1);
  m.X = info.rcMonitor.left;
  m.Y = info.rcMonitor.top;
  m.Width = info.rcMonitor.right - info.rcMonitor.left;
  m.Height = info.rcMonitor.bottom - info.rcMonitor.top;
  m.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  list->push_back(std::move(m));
  return TRUE;
}

Result<std::vector<Monitor>> enumerate() {
  std::vector<Monitor> list;
  BOOL ok;
  {
    std::lock_guard lock(enumMu);
    ok = ::EnumDisplayMonitors(nullptr, nullptr, enumMonitor, reinterpret_cast<LPARAM>(&list));
  }
  if (!ok) {
    return MakeError("desktop: EnumDisplayMonitors failed: " + base::WinErrorText(::GetLastError()));
  }
  if (list.empty()) return MakeError("desktop: no monitors found");
  return list;
}

Result<Monitor> monitorAt(int index) {
  auto mons = enumerate();
  if (!mons) return tl::unexpected(mons.error());
  if (index < 0 || index >= static_cast<int>(mons->size())) {
    return MakeError(base::Sprintf("desktop: monitor %d out of range", index));
  }
  return (*mons)[static_cast<size_t>(index)];
}

// gdiCopy copies the monitor's rectangle of the screen into a new frame.
// Every object it makes is released on every way out, in reverse order.
Result<Frame> gdiCopy(const Monitor& m) {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return MakeError("desktop: GetDC failed");
  struct releaseScreen {
    HDC dc;
    ~releaseScreen() { ::ReleaseDC(nullptr, dc); }
  } r1{screen};

  HDC mem = ::CreateCompatibleDC(screen);
  if (mem == nullptr) return MakeError("desktop: CreateCompatibleDC failed");
  struct deleteDC {
    HDC dc;
    ~deleteDC() { ::DeleteDC(dc); }
  } r2{mem};

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = m.Width;
  bi.bmiHeader.biHeight = -m.Height;  // negative: rows top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp == nullptr || bits == nullptr) {
    if (bmp != nullptr) ::DeleteObject(bmp);
    return MakeError("desktop: CreateDIBSection failed");
  }
  struct deleteBitmap {
    HBITMAP b;
    ~deleteBitmap() { ::DeleteObject(b); }
  } r3{bmp};

  HGDIOBJ old = ::SelectObject(mem, bmp);
  struct reselect {
    HDC dc;
    HGDIOBJ old;
    ~reselect() { ::SelectObject(dc, old); }
  } r4{mem, old};

  // SRCCOPY alone: CAPTUREBLT would make layered windows flicker and is not
  // needed to see ordinary windows.
  if (!::BitBlt(mem, 0, 0, m.Width, m.Height, screen, m.X, m.Y, SRCCOPY)) {
    return MakeError("desktop: BitBlt failed");
  }
  ::GdiFlush();

  Frame f;
  f.Width = m.Width;
  f.Height = m.Height;
  f.Stride = m.Width * 4;
  f.Pix.resize(static_cast<size_t>(f.Stride) * static_cast<size_t>(f.Height));
  ConvertBGRX(static_cast<const uint8_t*>(bits), f.Pix.data(),
              static_cast<size_t>(m.Width) * static_cast<size_t>(m.Height));
  return f;
}

class winCapturer final : public Capturer, public CursorCapturer, public DamageViews {
 public:
  Result<Frame> Capture(int index) override {
    auto m = monitorAt(index);
    if (!m) return tl::unexpected(m.error());
    return gdiCopy(*m);
  }
  Status Close() override { return OK(); }
  Result<std::vector<Monitor>> Monitors() override { return enumerate(); }

  // Cursor reads the pointer's hot spot in virtual-screen pixels and gives
  // it in the monitor's pixels; visible only while the system shows it and
  // it is on that monitor.
  std::optional<CursorState> Cursor(int index) override {
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (!::GetCursorInfo(&ci)) return std::nullopt;
    auto m = monitorAt(index);
    if (!m) return std::nullopt;
    CursorState s;
    s.X = ci.ptScreenPos.x - m->X;
    s.Y = ci.ptScreenPos.y - m->Y;
    s.Visible = (ci.flags & CURSOR_SHOWING) != 0 && s.X >= 0 && s.Y >= 0 && s.X < m->Width && s.Y < m->Height;
    return s;
  }

  std::unique_ptr<Capturer> NewDamageView() override { return NewDiffDamageView(*this); }
};

}  // namespace

std::unique_ptr<Capturer> NewCapturer() { return std::make_unique<winCapturer>(); }

}  // namespace tavmir::desktop
