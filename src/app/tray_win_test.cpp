// The notification-area icon on Windows, driven through its window's
// messages as the shell sends them: the icon is added, a left click
// activates, a right click opens the menu whose item is chosen with the
// keyboard, and Remove takes the icon away and ends Run.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/platform.h"

using namespace tavmir;
using namespace std::chrono_literals;

namespace {

constexpr UINT kIconMessage = WM_APP + 1;

// waitFor polls cond for at most limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

HWND trayWindow() { return ::FindWindowExW(HWND_MESSAGE, nullptr, L"TavmirTrayWindow", nullptr); }

// menuWindow finds an open popup menu (the system's menu class).
HWND menuWindow() { return ::FindWindowW(L"#32768", nullptr); }

}  // namespace

TEST(TrayWin, IconClicksMenuAndRemove) {
  std::atomic<int> activated{0}, command{0}, shown{-1};
  app::TrayOptions o;
  o.tooltip = "Tavmir — проверка";
  o.menu = {{1, "Открыть Tavmir"}, {2, "Выход"}};
  o.onActivate = [&] { activated++; };
  o.onCommand = [&](int id) { command = id; };
  o.onShown = [&](bool s) { shown = s ? 1 : 0; };
  auto tray = app::NewTrayHost();
  Status result = OK();
  std::thread t([&] { result = tray->Run(o); });

  ASSERT_TRUE(waitFor([&] { return shown.load() != -1; }, 10s)) << "the icon was neither added nor refused";
  if (shown.load() != 1) {
    t.join();
    GTEST_SKIP() << "no notification area here: " << (result ? "" : result.error().what());
  }
  HWND w = trayWindow();
  ASSERT_NE(w, nullptr) << "no window receives the icon's messages";

  ::PostMessageW(w, kIconMessage, 1, WM_LBUTTONUP);
  EXPECT_TRUE(waitFor([&] { return activated.load() == 1; }, 5s)) << "a left click did not activate";

  // A right click opens the menu; Down twice and Enter choose "Выход".
  ::PostMessageW(w, kIconMessage, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = menuWindow()) != nullptr; }, 5s)) << "a right click opened no menu";
  for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) {
    ::PostMessageW(menu, WM_KEYDOWN, key, 0);
    ::PostMessageW(menu, WM_KEYUP, key, 0xC0000000);
  }
  EXPECT_TRUE(waitFor([&] { return command.load() != 0; }, 5s)) << "no item of the menu was chosen";
  EXPECT_EQ(command.load(), 2);

  tray->Remove();
  t.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().what());
  EXPECT_EQ(shown.load(), 0);
  EXPECT_EQ(trayWindow(), nullptr);
}

TEST(TrayWin, RemoveBeforeRunEndsRunAtOnce) {
  auto tray = app::NewTrayHost();
  tray->Remove();
  app::TrayOptions o;
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)tray->Run(o);
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }, 10s)) << "Run went on after Remove";
  t.join();
}
