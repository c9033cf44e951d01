// The Windows clipboard under the system (wine on Xvfb in the tests): text
// round trips, what a reader sees of odd texts, a clipboard without text,
// and another holder of the clipboard.
#include "clipboard/clipboard_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/wait_testing.h"

namespace tavmir::clipboard {
namespace {

using namespace std::chrono_literals;

TEST(WinClipboard, TextRoundTrips) {
  auto c = NewClipboard();
  ASSERT_TRUE(c->Available());
  struct Case {
    std::string set, get;
  };
  // The explicit length 12 keeps the NUL and what follows in the string given to Set; Get then
  // stops at the first zero unit. The empty case checks that a stored empty text reads as success.
  const Case cases[] = {
      {"Привет, мир! \xF0\x9F\x98\x80", "Привет, мир! \xF0\x9F\x98\x80"},
      {"", ""},
      {"line one\r\nline two", "line one\r\nline two"},
      {std::string("before\0after", 12), "before"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& tc : cases) {
    auto st = c->Set(tc.set);
    ASSERT_TRUE(st) << st.error().message();
    auto got = c->Get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.get);
  }
}

TEST(WinClipboard, ClipboardWithoutTextReadsEmpty) {
  auto c = NewClipboard();
  ASSERT_TRUE(c->Set("to be replaced"));
  // Bypasses the class to replace its text with a bitmap, so that Get finds no CF_UNICODETEXT and
  // returns before opening the clipboard.
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  HDC screen = ::GetDC(nullptr);
  // After SetClipboardData succeeds the bitmap belongs to the system, so the test does not delete
  // it.
  HBITMAP bmp = ::CreateCompatibleBitmap(screen, 4, 4);
  ::ReleaseDC(nullptr, screen);
  ::SetClipboardData(CF_BITMAP, bmp);
  ::CloseClipboard();
  auto got = c->Get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

// The threads take turns through phase: 0 starting, 1 held open, -1 could not open, 2 asked to
// release, 3 finished.
TEST(WinClipboard, HeldOpenElsewhereFailsClearlyAndWorksOnceReleased) {
  auto c = NewWinClipboard(100ms);
  // Text must be present before the clipboard is held: without it Get would return an empty
  // success without trying to open, and the expected failure would not occur.
  ASSERT_TRUE(c->Set("first"));
  std::atomic<int> phase{0};
  std::thread holder([&] {
    // Another window on another thread holds the clipboard open.
    HWND w = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    bool opened = ::OpenClipboard(w);
    phase = opened ? 1 : -1;
    // Ends at once if opening failed, since phase is then -1; otherwise it holds on until the test
    // sets 2 or the default limit runs out.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return phase != 1; }, "the test to let go of the clipboard"));
    if (opened) ::CloseClipboard();
    ::DestroyWindow(w);
    phase = 3;
  });
  // Waits at most about a second (200 times 5 ms) for the holder to report.
  for (int i = 0; i < 200 && phase == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(phase.load(), 1) << "the holder could not open the clipboard";
  auto st = c->Set("second");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clipboard: another program holds the clipboard open");
  auto got = c->Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clipboard: another program holds the clipboard open");
  phase = 2;
  // The join guarantees CloseClipboard has run before the next Set, which therefore need not spend
  // its 100 ms patience on the holder.
  holder.join();
  ASSERT_TRUE(c->Set("second"));
  auto after = c->Get();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "second");
}

}  // namespace
}  // namespace tavmir::clipboard
