// The SendInput records each injector call builds, read through a stand-in
// for SendInput, and a move through the real call that lands on its pixel.
#include "input/injector_win.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace tavmir::input {
namespace {

// recorder stands in for SendInput and GetSystemMetrics.
struct recorder {
  std::vector<INPUT> sent;
  int calls = 0;
  UINT accept = UINT_MAX;  // how many records each call injects at most
  int left = 0, top = 0, width = 3840, height = 1080;

  // Both lambdas capture this, so the recorder must outlive the injector and stay where it is; the
  // tests declare it before the injector. They read accept and the metrics on each call, so a test
  // can change them midway.
  WinInputAPI api() {
    return WinInputAPI{
        .sendInput =
            [this](UINT n, INPUT* in, int size) -> UINT {
              // 4 bytes of type, 4 of padding and the 32-byte MOUSEINPUT make 40, so this
              // expectation holds for 64-bit builds only.
              EXPECT_EQ(size, 40) << "the 64-bit INPUT record";
              calls++;
              // A count below n is how send recognises a refusal; accept = 0 refuses everything.
              const UINT take = std::min(n, accept);
              // The records are copied because the pointer is to the injector's own buffer, which
              // Text clears and refills for each piece.
              sent.insert(sent.end(), in, in + take);
              return take;
            },
        .metric =
            [this](int i) {
              switch (i) {
                case SM_XVIRTUALSCREEN: return left;
                case SM_YVIRTUALSCREEN: return top;
                case SM_CXVIRTUALSCREEN: return width;
                case SM_CYVIRTUALSCREEN: return height;
                default: return 0;
              }
            }};
  }
};

// Prints the fields the injector sets. mouseData goes through int so that a wheel turn toward the
// user reads -240 and not a huge unsigned number.
std::string show(const INPUT& in) {
  char buf[96];
  if (in.type == INPUT_MOUSE) {
    std::snprintf(buf, sizeof buf, "mouse %ld %ld data=%d flags=0x%lx", in.mi.dx, in.mi.dy,
                  static_cast<int>(in.mi.mouseData), in.mi.dwFlags);
  } else {
    std::snprintf(buf, sizeof buf, "key vk=%u scan=0x%X flags=0x%lx", in.ki.wVk, in.ki.wScan, in.ki.dwFlags);
  }
  return buf;
}

// INPUT has no operator==, so the tests compare these lines, which also makes a mismatch readable.
std::vector<std::string> shown(const std::vector<INPUT>& in) {
  std::vector<std::string> out;
  for (const auto& i : in) out.push_back(show(i));
  return out;
}

TEST(WinInjector, RecordsOfEachCall) {
  struct Case {
    const char* name;
    std::function<Status(Injector&)> call;
    // An empty list also means that SendInput must not be called at all.
    std::vector<std::string> want;
  };
  // Moves scale by 65535 / (size - 1) and truncate: 1920 * 65535 / 3839 gives 32776, 540 * 65535 /
  // 1079 gives 32797. Flags 0xc001 are MOVE, VIRTUALDESK and ABSOLUTE together. Key code 0x10041
  // masked to 16 bits is 0x41, or 65.
  const Case cases[] = {
      {"right-most pixel", [](Injector& j) { return j.MouseMoveAbs(3839, 0); }, {"mouse 65535 0 data=0 flags=0xc001"}},
      {"left-most pixel", [](Injector& j) { return j.MouseMoveAbs(0, 1079); }, {"mouse 0 65535 data=0 flags=0xc001"}},
      {"middle pixel", [](Injector& j) { return j.MouseMoveAbs(1920, 540); }, {"mouse 32776 32797 data=0 flags=0xc001"}},
      {"left button", [](Injector& j) { return j.MouseButton(0, true); }, {"mouse 0 0 data=0 flags=0x2"}},
      {"right up", [](Injector& j) { return j.MouseButton(1, false); }, {"mouse 0 0 data=0 flags=0x10"}},
      {"middle down", [](Injector& j) { return j.MouseButton(2, true); }, {"mouse 0 0 data=0 flags=0x20"}},
      {"wheel away", [](Injector& j) { return j.Scroll(0, 1); }, {"mouse 0 0 data=120 flags=0x800"}},
      {"wheel toward", [](Injector& j) { return j.Scroll(0, -2); }, {"mouse 0 0 data=-240 flags=0x800"}},
      {"both wheels, vertical first",
       [](Injector& j) { return j.Scroll(1, 1); },
       {"mouse 0 0 data=120 flags=0x800", "mouse 0 0 data=120 flags=0x1000"}},
      {"no wheel", [](Injector& j) { return j.Scroll(0, 0); }, {}},
      {"enter down", [](Injector& j) { return j.Key(13, true); }, {"key vk=13 scan=0x0 flags=0x0"}},
      {"enter up", [](Injector& j) { return j.Key(13, false); }, {"key vk=13 scan=0x0 flags=0x2"}},
      {"left arrow is extended", [](Injector& j) { return j.Key(VK_LEFT, true); }, {"key vk=37 scan=0x0 flags=0x1"}},
      {"right ctrl up is extended", [](Injector& j) { return j.Key(VK_RCONTROL, false); },
       {"key vk=163 scan=0x0 flags=0x3"}},
      {"code above 16 bits keeps its low bits", [](Injector& j) { return j.Key(0x10041, true); },
       {"key vk=65 scan=0x0 flags=0x0"}},
      {"text é", [](Injector& j) { return j.Text("é", base::Background()); },
       {"key vk=0 scan=0xE9 flags=0x4", "key vk=0 scan=0xE9 flags=0x6"}},
      {"text U+1F600 as a surrogate pair", [](Injector& j) { return j.Text("\xF0\x9F\x98\x80", base::Background()); },
       {"key vk=0 scan=0xD83D flags=0x4", "key vk=0 scan=0xD83D flags=0x6", "key vk=0 scan=0xDE00 flags=0x4",
        "key vk=0 scan=0xDE00 flags=0x6"}},
      {"invalid byte", [](Injector& j) { return j.Text("\xff", base::Background()); },
       {"key vk=0 scan=0xFFFD flags=0x4", "key vk=0 scan=0xFFFD flags=0x6"}},
      {"empty text", [](Injector& j) { return j.Text("", base::Background()); }, {}},
  };
  for (const auto& c : cases) {
    // A fresh recorder and injector per case keep held keys and earlier records out of the next
    // one.
    recorder r;
    auto j = NewWinInjector(r.api());
    auto st = c.call(*j);
    EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(shown(r.sent), c.want) << c.name;
    // Two wheels still make one call with two records; with nothing to inject, send returns before
    // reaching SendInput.
    EXPECT_EQ(r.calls, c.want.empty() ? 0 : 1) << c.name << ": one SendInput call per operation";
  }
}

// The left edge is subtracted before scaling: (-960 + 1920) * 65535 / 3839 = 16388.
TEST(WinInjector, VirtualScreenLeftOfThePrimaryAndTooSmall) {
  recorder r;
  r.left = -1920;
  r.width = 3840;
  auto j = NewWinInjector(r.api());
  ASSERT_TRUE(j->MouseMoveAbs(-960, 0));
  EXPECT_EQ(shown(r.sent), std::vector<std::string>{"mouse 16388 0 data=0 flags=0xc001"});

  recorder tiny;
  // A width of 1 would make the divisor width - 1 zero, so the move has to fail before the
  // division.
  tiny.width = 1;
  auto k = NewWinInjector(tiny.api());
  auto st = k->MouseMoveAbs(0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input: invalid virtual screen metrics");
  EXPECT_EQ(tiny.calls, 0);
}

TEST(WinInjector, UnknownButtonInjectsNothing) {
  recorder r;
  auto j = NewWinInjector(r.api());
  // buttonFlag gives 0 for button 3, and MouseButton returns before it sends or remembers
  // anything.
  auto st = j->MouseButton(3, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input: unknown mouse button 3");
  EXPECT_EQ(r.calls, 0);
}

TEST(WinInjector, CloseReleasesWhatIsStillHeld) {
  recorder r;
  auto j = NewWinInjector(r.api());
  ASSERT_TRUE(j->Key(VK_CONTROL, true));
  ASSERT_TRUE(j->Key(VK_RMENU, true));
  ASSERT_TRUE(j->Key('A', true));
  ASSERT_TRUE(j->Key('A', false));
  ASSERT_TRUE(j->MouseButton(0, true));
  // Drops the presses so that only Close's records remain.
  r.sent.clear();
  ASSERT_TRUE(j->Close());
  // Keys come first, in ascending code order because they sit in a std::set, then buttons. 'A' is
  // absent since its release removed it; right Alt (165) carries the extended flag next to key-up,
  // hence 0x3.
  EXPECT_EQ(shown(r.sent), (std::vector<std::string>{"key vk=17 scan=0x0 flags=0x2", "key vk=165 scan=0x0 flags=0x3",
                                                     "mouse 0 0 data=0 flags=0x4"}));
  r.sent.clear();
  ASSERT_TRUE(j->Close());
  EXPECT_TRUE(r.sent.empty()) << "a second close has nothing left to release";
}

TEST(WinInjector, RefusedInjectionIsReportedUntilTheSystemTakesInputAgain) {
  recorder r;
  r.accept = 0;
  auto j = NewWinInjector(r.api());
  auto st = j->Text("ab", base::Background());
  ASSERT_FALSE(st);
  // Two letters, each down and up, make 4 events. Only the prefix is compared, as the rest depends
  // on GetLastError.
  EXPECT_EQ(st.error().message().rfind("input: SendInput injected 0 of 4 events: ", 0), 0u) << st.error().message();
  // Supported sends a probe, which is refused as well, so the stored reason stays as Text left it.
  EXPECT_FALSE(j->Supported());
  EXPECT_EQ(j->Reason(), st.error().message());
  r.accept = UINT_MAX;
  EXPECT_TRUE(j->Supported()) << "the probe injection went through";
  // Reason never probes; it is empty here because the Supported call above cleared the refusal.
  EXPECT_EQ(j->Reason(), "");
}

TEST(WinInjector, LongTextGoesInPiecesAndStopsWithItsContext) {
  recorder r;
  auto j = NewWinInjector(r.api());
  // 63 letters and an emoji: the pair at units 63-64 stays in one piece.
  const std::string text = std::string(63, 'a') + "\xF0\x9F\x98\x80" + std::string(100, 'b');
  ASSERT_TRUE(j->Text(text, base::Background()));
  // The 165 units go as 65, 64 and 36: the first piece would end after the high surrogate at unit
  // 63, so it takes one more.
  EXPECT_EQ(r.calls, 3);
  ASSERT_EQ(r.sent.size(), 2u * (63 + 2 + 100));
  // Each unit yields a press and a release, so the press of unit i is at index 2 * i.
  EXPECT_EQ(r.sent[2 * 63].ki.wScan, 0xD83D);
  EXPECT_EQ(r.sent[2 * 64].ki.wScan, 0xDE00);

  recorder stopped;
  auto k = NewWinInjector(stopped.api());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before typing starts, so the check ahead of the first piece already stops it.
  cancel();
  auto st = k->Text(text, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), ErrTypingStopped);
  EXPECT_EQ(stopped.calls, 0);
}

// Uses the system's own calls and moves the real pointer, so it needs a desktop that accepts
// input.
TEST(WinInjector, RealMoveLandsOnItsPixel) {
  auto j = NewInjector();
  ASSERT_TRUE(j->Supported());
  // The origin can be negative when a monitor lies left of or above the primary, so the targets
  // are offsets from it.
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN), top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  for (auto [x, y] : {std::pair{left + 17, top + 23}, std::pair{left + 640, top + 401}}) {
    ASSERT_TRUE(j->MouseMoveAbs(x, y));
    POINT p{};
    // The pointer may not have moved yet when SendInput returns, so the position is polled for up
    // to 50 * 20 ms, one second.
    for (int i = 0; i < 50 && (p.x != x || p.y != y); i++) {
      ::Sleep(20);
      ::GetCursorPos(&p);
    }
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
  }
}

}  // namespace
}  // namespace tavmir::input
