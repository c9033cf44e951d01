// The Windows privacy backend under the system (wine on Xvfb in the tests):
// the overlay's window and where it lies, the log lines and their order,
// injected input passing the hooks, and nothing left after Close.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "privacy/privacy.h"

namespace tavmir::privacy {
namespace {

// overlayWindow finds this process's overlay window.
HWND overlayWindow() {
  struct search {
    HWND found = nullptr;
  } s;
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (pid != ::GetCurrentProcessId() || std::wstring(name) != L"TavmirPrivacyOverlay") return TRUE;
        reinterpret_cast<search*>(lp)->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

struct logLines {
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view l) {
    std::string s(l);
    // Lines of the form "[tavmir] date time message": keep the message.
    auto at = s.find("privacy: ");
    if (at == std::string::npos) return;
    s = s.substr(at);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }};
  // switches drops the line about capture exclusion (which depends on the
  // system) and keeps the controller's.
  std::vector<std::string> switches() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind("privacy: SetWindowDisplayAffinity", 0) != 0) out.push_back(l);
    }
    return out;
  }
};

TEST(WinPrivacy, OverlayCoversTheVirtualScreenAndCloseLeavesNothing) {
  logLines out;
  auto c = New(out.log);
  c->Set(true, true);
  EXPECT_EQ(out.switches(),
            (std::vector<std::string>{"privacy: local input blocked=true", "privacy: black screen on"}));

  HWND w = overlayWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(::IsWindowVisible(w));
  RECT r{};
  ASSERT_TRUE(::GetWindowRect(w, &r));
  EXPECT_EQ(r.left, ::GetSystemMetrics(SM_XVIRTUALSCREEN));
  EXPECT_EQ(r.top, ::GetSystemMetrics(SM_YVIRTUALSCREEN));
  EXPECT_EQ(r.right - r.left, ::GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(r.bottom - r.top, ::GetSystemMetrics(SM_CYVIRTUALSCREEN));
  const LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE);
  for (LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_LAYERED,
                                                     WS_EX_NOACTIVATE, WS_EX_TRANSPARENT}) {
    EXPECT_NE(ex & bit, 0) << "extended style bit 0x" << std::hex << bit;
  }
  BYTE alpha = 0;
  DWORD flags = 0;
  if (::GetLayeredWindowAttributes(w, nullptr, &alpha, &flags)) {
    EXPECT_EQ(alpha, 255);
    EXPECT_NE(flags & LWA_ALPHA, 0u);
  }

  // An injected move passes the mouse hook.
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN) + 77, y = ::GetSystemMetrics(SM_YVIRTUALSCREEN) + 66;
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = static_cast<LONG>((77 * 65535) / (::GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1));
  in.mi.dy = static_cast<LONG>((66 * 65535) / (::GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1));
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
  ASSERT_EQ(::SendInput(1, &in, sizeof(INPUT)), 1u);
  POINT p{};
  for (int i = 0; i < 50 && (p.x != x || p.y != y); i++) {
    ::Sleep(20);
    ::GetCursorPos(&p);
  }
  EXPECT_EQ(p.x, x);
  EXPECT_EQ(p.y, y);

  // Block off alone keeps the overlay.
  out.lines.clear();
  c->Set(true, false);
  EXPECT_EQ(out.switches(), std::vector<std::string>{"privacy: local input blocked=false"});
  EXPECT_NE(overlayWindow(), nullptr);

  out.lines.clear();
  c->Set(true, true);
  c->Close();
  EXPECT_EQ(out.switches(), (std::vector<std::string>{"privacy: local input blocked=true",
                                                      "privacy: local input blocked=false",
                                                      "privacy: black screen off"}));
  EXPECT_EQ(overlayWindow(), nullptr) << "the overlay outlived Close";

  out.lines.clear();
  c->Set(false, false);
  EXPECT_TRUE(out.lines.empty()) << "switches already off say nothing";
}

TEST(WinPrivacy, DestroyingTheControllerRestoresEverything) {
  logLines out;
  {
    auto c = New(out.log);
    c->Set(true, true);
    ASSERT_NE(overlayWindow(), nullptr);
  }
  EXPECT_EQ(overlayWindow(), nullptr);
  EXPECT_EQ(out.switches().back(), "privacy: black screen off");
}

}  // namespace
}  // namespace tavmir::privacy
