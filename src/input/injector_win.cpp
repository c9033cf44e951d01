// winInjector: mouse and keyboard through SendInput. Every operation builds
// its INPUT records and injects them in one call, so the events of one
// viewer event reach the input stream together. The injector remembers what
// it pressed (keys by virtual-key code, buttons) so Close can release what a
// departed viewer left held.
#include "input/injector_win.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/wintext.h"

namespace tavmir::input {

namespace {

INPUT mouseEvent(LONG dx, LONG dy, DWORD data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT keyEvent(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// extendedKey: keys whose virtual-key code alone would be taken for their
// numeric-keypad twin (arrows, the navigation block), the right-hand
// modifiers, and the keys that only exist as extended scan codes.
bool extendedKey(WORD vk) {
  switch (vk) {
    case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME:
    case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN:
    case VK_INSERT: case VK_DELETE: case VK_SNAPSHOT:
    case VK_LWIN: case VK_RWIN: case VK_APPS:
    case VK_DIVIDE: case VK_NUMLOCK: case VK_RCONTROL: case VK_RMENU:
      return true;
    default:
      // Browser, volume and media keys.
      return vk >= VK_BROWSER_BACK && vk <= VK_LAUNCH_APP2;
  }
}

DWORD buttonFlag(int button, bool down) {
  switch (button) {
    case ButtonLeft:
      return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    case ButtonRight:
      return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    case ButtonMiddle:
      return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    default:
      return 0;
  }
}

class winInjector final : public Injector {
 public:
  explicit winInjector(WinInputAPI api) : api_(std::move(api)) {
    if (!api_.sendInput) api_.sendInput = [](UINT n, INPUT* in, int size) { return ::SendInput(n, in, size); };
    if (!api_.metric) api_.metric = [](int i) { return ::GetSystemMetrics(i); };
  }

  // Supported is true unless the last injection was refused (a window of
  // higher integrity has the focus); then a zero-length relative move asks
  // the system again, so the answer follows the focus.
  bool Supported() override {
    std::lock_guard lock(mu_);
    if (refusal_.empty()) return true;
    INPUT probe = mouseEvent(0, 0, 0, MOUSEEVENTF_MOVE);
    if (api_.sendInput(1, &probe, sizeof(INPUT)) == 1) refusal_.clear();
    return refusal_.empty();
  }
  std::string Reason() override {
    std::lock_guard lock(mu_);
    return refusal_;
  }

  Status MouseMoveAbs(int x, int y) override {
    std::lock_guard lock(mu_);
    const int64_t left = api_.metric(SM_XVIRTUALSCREEN), top = api_.metric(SM_YVIRTUALSCREEN);
    const int64_t width = api_.metric(SM_CXVIRTUALSCREEN), height = api_.metric(SM_CYVIRTUALSCREEN);
    if (width < 2 || height < 2) return MakeError("input: invalid virtual screen metrics");
    const int64_t nx = ((x - left) * 65535) / (width - 1);
    const int64_t ny = ((y - top) * 65535) / (height - 1);
    INPUT in = mouseEvent(static_cast<LONG>(nx), static_cast<LONG>(ny), 0,
                          MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
    return send(&in, 1);
  }

  Status MouseButton(int button, bool down) override {
    const DWORD flag = buttonFlag(button, down);
    if (flag == 0) return MakeError(base::Sprintf("input: unknown mouse button %d", button));
    std::lock_guard lock(mu_);
    INPUT in = mouseEvent(0, 0, 0, flag);
    auto st = send(&in, 1);
    if (st) down ? (void)buttons_.insert(button) : (void)buttons_.erase(button);
    return st;
  }

  Status Scroll(int64_t dx, int64_t dy) override {
    std::lock_guard lock(mu_);
    INPUT in[2];
    UINT n = 0;
    // mouseData is 32 bits: a count beyond what fits is clamped, not wrapped.
    auto notches = [](int64_t v) {
      const int64_t limit = INT32_MAX / MouseWheelStep;
      return static_cast<DWORD>(static_cast<int32_t>(std::clamp(v, -limit, limit) * MouseWheelStep));
    };
    if (dy != 0) in[n++] = mouseEvent(0, 0, notches(dy), MOUSEEVENTF_WHEEL);
    if (dx != 0) in[n++] = mouseEvent(0, 0, notches(dx), MOUSEEVENTF_HWHEEL);
    return send(in, n);
  }

  Status Key(int64_t vk, bool down) override {
    std::lock_guard lock(mu_);
    const auto code = static_cast<WORD>(vk & 0xFFFF);
    DWORD flags = down ? 0 : KEYEVENTF_KEYUP;
    if (extendedKey(code)) flags |= KEYEVENTF_EXTENDEDKEY;
    INPUT in = keyEvent(code, 0, flags);
    auto st = send(&in, 1);
    if (st) down ? (void)keys_.insert(code) : (void)keys_.erase(code);
    return st;
  }

  // Text injects the UTF-16 units in pieces of TextPiece units (a surrogate
  // pair never split), one SendInput call each, and checks ctx before each
  // piece: a long text stops soon after a kill or a departure instead of
  // filling the system's input queue at once.
  Status Text(const std::string& utf8, const base::Context& ctx) override {
    const std::wstring units = base::Widen(utf8);
    std::vector<INPUT> in;
    std::lock_guard lock(mu_);
    for (size_t at = 0; at < units.size();) {
      if (ctx.Done()) return MakeError(std::string(ErrTypingStopped));
      size_t end = std::min(units.size(), at + TextPiece);
      if (end < units.size() && IS_HIGH_SURROGATE(units[end - 1])) end++;
      in.clear();
      for (size_t i = at; i < end; i++) {
        const auto u = static_cast<WORD>(units[i]);
        in.push_back(keyEvent(0, u, KEYEVENTF_UNICODE));
        in.push_back(keyEvent(0, u, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
      }
      if (auto st = send(in.data(), static_cast<UINT>(in.size())); !st) return st;
      at = end;
    }
    return OK();
  }

  // Close releases, in one call, every key and button this injector pressed
  // and did not release.
  Status Close() override {
    std::lock_guard lock(mu_);
    std::vector<INPUT> in;
    for (WORD vk : keys_) {
      in.push_back(keyEvent(vk, 0, KEYEVENTF_KEYUP | (extendedKey(vk) ? KEYEVENTF_EXTENDEDKEY : 0)));
    }
    for (int b : buttons_) in.push_back(mouseEvent(0, 0, 0, buttonFlag(b, false)));
    keys_.clear();
    buttons_.clear();
    return send(in.data(), static_cast<UINT>(in.size()));
  }

 private:
  // send injects n records in one SendInput call; mu_ is held.
  Status send(INPUT* in, UINT n) {
    if (n == 0) return OK();
    ::SetLastError(0);
    const UINT done = api_.sendInput(n, in, sizeof(INPUT));
    if (done == n) return OK();
    const DWORD code = ::GetLastError();
    std::string err = base::Sprintf("input: SendInput injected %u of %u events: %s", done, n,
                                    code != 0 ? base::WinErrorText(code).c_str() : "blocked by another program");
    refusal_ = err;
    return MakeError(err);
  }

  std::mutex mu_;  // serialises injection; guards everything below
  WinInputAPI api_;
  std::set<WORD> keys_;    // pressed through Key, not yet released
  std::set<int> buttons_;  // pressed through MouseButton, not yet released
  std::string refusal_;    // the last refused injection's error; empty when none
};

}  // namespace

std::unique_ptr<Injector> NewWinInjector(WinInputAPI api) { return std::make_unique<winInjector>(std::move(api)); }

std::unique_ptr<Injector> NewInjector() { return NewWinInjector({}); }

}  // namespace tavmir::input
