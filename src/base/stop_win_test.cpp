// The Windows stop request that "taskkill" (without /F) sends: WM_CLOSE to
// the program's top-level windows, here the hidden one of StopContext.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/stop.h"

namespace tavmir::base {
namespace {

using namespace std::chrono_literals;

// ownWindow finds a top-level window of this process with the given class.
HWND ownWindow(const wchar_t* cls) {
  struct search {
    const wchar_t* cls;
    HWND found;
  } s{cls, nullptr};
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<search*>(lp);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (pid != ::GetCurrentProcessId() || std::wstring(name) != s->cls) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

TEST(StopWin, CloseMessageToTheHiddenWindowCancels) {
  auto [ctx, cancel] = StopContext();
  HWND hwnd = ownWindow(L"TavmirStopWindow");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(::PostMessageW(hwnd, WM_CLOSE, 0, 0));
  EXPECT_TRUE(ctx.WaitFor(1s));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
}

}  // namespace
}  // namespace tavmir::base
