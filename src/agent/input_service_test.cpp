/*
 * Tests how input events from a viewer become calls on an injector, and how failures, permissions
 * and session end change that. A JSON body goes through the service's handler, which looks up the
 * monitor geometry through a capturer, turns fractions into pixels and calls the injector. The
 * fake injector records its calls as strings, so a test compares what was injected, what was
 * logged and what was sent back as three separate outputs. Most tests run on fakes, while a
 * non-Windows suite repeats the pointer moves on a private X server and reads the position back
 * through a separate capturer. The last tests cover typed text, its size limit and its
 * cancellation.
 */
#include "agent/input_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "agent/services.h"
#include "desktop/fake_capturer.h"
#include "input/fake_injector.h"
#include "protocol/records.h"
#ifndef _WIN32
#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"
#include "input/injector_x11.h"
#endif

namespace tavmir::agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// The view borrows the string's memory, so the string has to outlive the call that reads it. A
// temporary passed straight into a Handle call is fine, as it lives until the end of that full
// expression.
ByteView bytes(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Sent {
  AppType type;
  std::string body;
};

struct Recorder {
  std::vector<Sent> sent;
  // The returned callback holds a pointer to this recorder, which must therefore stay in place for
  // as long as the callback may run. The body is copied into a string because the view is only
  // borrowed for the call.
  Sender sender() {
    return [this](AppType t, ByteView b) -> Status {
      sent.push_back({t, std::string(b.begin(), b.end())});
      return OK();
    };
  }
};

// The list is captured by value, so the factory stays usable after the argument is gone, and each
// call builds a fresh capturer from the same layout.
CapturerFactory monitors(std::vector<desktop::Monitor> list) {
  return [list] { return std::make_unique<desktop::FakeCapturer>(list); };
}

// Monitor 0 at the origin; monitor 1 left of and above it.
const std::vector<desktop::Monitor> kTwoMonitors = {{0, "Display 1", 0, 0, 1920, 1080, true},
                                                    {1, "Display 2", -1920, -200, 1920, 1200, false}};

// Member order matters: the logger is built on the sink of logs, and svc uses the logger, so svc
// is declared after both and destroyed before them. The fake pointer does not own the injector;
// svc does, and the pointer is good only while svc lives.
struct Fixture {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  input::FakeInjector* fake = nullptr;
  std::unique_ptr<InputService> svc;
  Recorder rec;

  explicit Fixture(CapturerFactory capturer = monitors(kTwoMonitors)) {
    auto inj = std::make_unique<input::FakeInjector>();
    // Taken before the injector is moved into the service, since inj is null afterwards.
    fake = inj.get();
    svc = std::make_unique<InputService>(log, std::make_shared<CaptureProvider>(std::move(capturer)), std::move(inj));
  }
  Status event(const std::string& json) { return svc->Handle(rec.sender(), nullptr, AppInputEvent, bytes(json)); }
};

TEST(InputService, EventKindsMembersAndDefaults) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;
  };
  // A fraction is multiplied by the monitor's size, cut to a whole pixel, held to the last pixel
  // and then offset by the monitor's origin. On monitor 1, x 0.5 gives -1920 + 960 = -960, and y 1
  // gives -200 + 1199 = 999 rather than 1000, which would lie outside. A missing member counts as
  // zero or false, so a key without "down" is a release.
  const Case cases[] = {
      // Pointer moves: absent monitor is monitor 0; x and y are fractions.
      {R"({"kind":"move","x":0.25,"y":0.75})", {"move 480 810"}},
      {R"({"kind":"move"})", {"move 0 0"}},
      {R"({"kind":"move","monitor":0,"x":1,"y":1})", {"move 1919 1079"}},
      {R"({"kind":"move","monitor":0,"x":-0.2,"y":1.7})", {"move 0 1079"}},
      {R"({"kind":"move","monitor":0,"x":0.9999999,"y":0.5})", {"move 1919 540"}},
      {R"({"kind":"move","monitor":1,"x":0.5,"y":0})", {"move -960 -200"}},
      {R"({"kind":"move","monitor":1,"x":1,"y":1})", {"move -1 999"}},
      {R"({"kind":"move","monitor":1,"x":0,"y":0.5})", {"move -1920 400"}},
      {R"({"kind":"move","monitor":1,"x":1e308,"y":-1e308})", {"move -1 -200"}},
      // Out of range: dropped.
      {R"({"kind":"move","monitor":2,"x":0.5,"y":0.5})", {}},
      {R"({"kind":"move","monitor":-1,"x":0.5,"y":0.5})", {}},
      {R"({"kind":"move","monitor":9223372036854775807})", {}},
      // Buttons, wheel, keys, text.
      {R"({"kind":"button","button":1,"down":true})", {"button 1 down"}},
      {R"({"kind":"button","button":2})", {"button 2 up"}},
      {R"({"kind":"button"})", {"button 0 up"}},
      {R"({"kind":"scroll","dy":1})", {"scroll 0 1"}},
      {R"({"kind":"scroll","dy":-2})", {"scroll 0 -2"}},
      {R"({"kind":"scroll","dx":1,"dy":1})", {"scroll 1 1"}},
      {R"({"kind":"key","vk":13,"down":true})", {"key 13 down"}},
      {R"({"kind":"key","vk":13})", {"key 13 up"}},
      {R"({"kind":"key","vk":65,"down":true,"later":[1,2]})", {"key 65 down"}},
      {R"({"kind":"text","text":"é😀"})", {"text é😀"}},
      // Kinds match exactly.
      {R"({"kind":"Move","x":0.5})", {}},
      {R"({"kind":"click"})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the recorded calls and logs from adding up across cases.
    Fixture f;
    ASSERT_TRUE(f.event(c.body)) << c.body;
    EXPECT_EQ(f.fake->Calls(), c.calls) << c.body;
    // Dropped events count as handled too: they return success, log nothing and send no answer.
    EXPECT_TRUE(f.logs.Messages().empty()) << c.body;
    EXPECT_TRUE(f.rec.sent.empty()) << c.body;
  }
}

TEST(InputService, UndecodableEventIsReturnedAndInjectsNothing) {
  // The bodies fail at different depths: no JSON at all, JSON that is not an object, and members
  // of the wrong type. Here the error goes back to the caller and is not logged, unlike an
  // injection failure.
  for (std::string body : {"", "not json", "[1]", R"({"kind":5})", R"({"kind":"move","x":"left"})",
                           R"({"kind":"key","vk":1.5})", R"({"kind":"button","down":"yes"})"}) {
    Fixture f;
    EXPECT_FALSE(f.event(body)) << body;
    EXPECT_TRUE(f.fake->Calls().empty()) << body;
    EXPECT_TRUE(f.logs.Messages().empty()) << body;
  }
}

TEST(InputService, InjectionErrorsAreLoggedAndTheEventCountsAsHandled) {
  {
    Fixture f;
    ASSERT_TRUE(f.event(R"({"kind":"button","button":3,"down":true})"));
    // The value is 2^32 + 1, which cut to 32 bits would press the valid button 1. The logged
    // 2147483647 shows that it is held to the largest int instead, which the injector then
    // rejects.
    ASSERT_TRUE(f.event(R"({"kind":"button","button":4294967297,"down":true})"));  // does not wrap to 1
    EXPECT_EQ(f.logs.Messages(), (std::vector<std::string>{"input injection failed: input: unknown mouse button 3",
                                                           "input injection failed: input: unknown mouse button "
                                                           "2147483647"}));
    EXPECT_TRUE(f.fake->Calls().empty());
  }
  {
    Fixture f;
    f.fake->FailWith("input: invalid virtual screen metrics");
    ASSERT_TRUE(f.event(R"({"kind":"move","x":0.5,"y":0.5})"));
    ASSERT_TRUE(f.event(R"({"kind":"move","monitor":5,"x":0.5,"y":0.5})"));  // dropped before injection
    // Two events but one message: only the move that reached the injector could fail there.
    EXPECT_EQ(f.logs.Messages(),
              (std::vector<std::string>{"input injection failed: input: invalid virtual screen metrics"}));
    EXPECT_TRUE(f.rec.sent.empty());
  }
  {
    // Without a monitor list a move is dropped without a word.
    Fixture f([] { return std::make_unique<desktop::FakeCapturer>(std::string("desktop: cannot open display")); });
    ASSERT_TRUE(f.event(R"({"kind":"move","x":0.5,"y":0.5})"));
    // Keys need no monitor geometry, so they still work when the display cannot be opened.
    ASSERT_TRUE(f.event(R"({"kind":"key","vk":65,"down":true})"));
    EXPECT_EQ(f.fake->Calls(), (std::vector<std::string>{"key 65 down"}));
    EXPECT_TRUE(f.logs.Messages().empty());
  }
}

TEST(InputService, ProbeAnswersAndUnsupportedInjectorInjectsNothing) {
  {
    Fixture f;
    ASSERT_TRUE(f.svc->Handle(f.rec.sender(), nullptr, AppInputProbe, {}));
    ASSERT_EQ(f.rec.sent.size(), 1u);
    EXPECT_EQ(f.rec.sent[0].type, AppInputSupport);
    EXPECT_EQ(f.rec.sent[0].body, R"({"supported":true})");
  }
  struct Case {
    std::string reason, want;
  };
  // A reason given by the injector is passed on word for word; an empty one is replaced by the
  // service's general text.
  for (const Case& c : {Case{"the X server lacks the XTEST extension",
                             R"({"supported":false,"reason":"the X server lacks the XTEST extension"})"},
                        Case{"", R"({"supported":false,"reason":"input injection is only implemented on Windows"})"}}) {
    Fixture f;
    f.fake->SetUnsupported(c.reason);
    ASSERT_TRUE(f.svc->Handle(f.rec.sender(), nullptr, AppInputProbe, {}));
    ASSERT_EQ(f.rec.sent.size(), 1u);
    EXPECT_EQ(f.rec.sent[0].body, c.want);
    // The event still returns success, so a viewer that ignores the probe's answer does not cause
    // an error.
    ASSERT_TRUE(f.event(R"({"kind":"key","vk":65,"down":true})"));
    EXPECT_TRUE(f.fake->Calls().empty());
  }
  // Other message types are not the service's.
  Fixture f;
  ASSERT_TRUE(f.svc->Handle(f.rec.sender(), nullptr, AppClipGet, bytes("{}")));
  EXPECT_TRUE(f.rec.sent.empty());
  EXPECT_TRUE(f.fake->Calls().empty());
}

TEST(InputService, ControlGateAndResetThroughTheDispatch) {
  base::CaptureSink logs;
  base::Logger log(logs.sink());
  input::FakeInjector* fake = nullptr;
  ServiceFactories factories;
  factories.capturer = monitors(kTwoMonitors);
  // The factory stores the address of the injector it makes in the outer variable, giving the test
  // a view of an object owned by the service inside Services. The check for null after
  // construction proves that the factory has already run by then.
  factories.input = [&](base::Logger& l, std::shared_ptr<CaptureProvider> cap) -> std::unique_ptr<Service> {
    auto inj = std::make_unique<input::FakeInjector>();
    fake = inj.get();
    return std::make_unique<InputService>(l, std::move(cap), std::move(inj));
  };
  Permissions viewOnly;
  viewOnly.Control = false;
  Services svcs(log, viewOnly, factories);
  ASSERT_NE(fake, nullptr);
  Recorder rec;
  const std::string key = R"({"kind":"key","vk":16,"down":true})";

  // Without Control: the dispatch answers the probe itself and drops events.
  ASSERT_TRUE(svcs.Handle(rec.sender(), nullptr, AppInputProbe, {}));
  ASSERT_TRUE(svcs.Handle(rec.sender(), nullptr, AppInputEvent, bytes(key)));
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].type, AppInputSupport);
  EXPECT_EQ(rec.sent[0].body, R"({"supported":false,"reason":"view-only: control not permitted by the host"})");
  EXPECT_TRUE(fake->Calls().empty());

  // With Control the service answers and injects.
  Permissions control;
  control.Control = true;
  // Permissions change on the live object, with no rebuild, so the same service and injector are
  // used before and after.
  svcs.SetPermissions(control);
  ASSERT_TRUE(svcs.Handle(rec.sender(), nullptr, AppInputProbe, {}));
  ASSERT_TRUE(svcs.Handle(rec.sender(), nullptr, AppInputEvent, bytes(key)));
  // The recorder still holds the view-only answer, so the new one is the second entry.
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[1].body, R"({"supported":true})");

  // Session teardown closes the injector (releasing what is held).
  svcs.Reset();
  // Key 16 was pressed and never released, so the session ends with a key held. A single "key 16
  // down" also proves that the event sent while view-only was dropped, not queued for later.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"key 16 down", "close"}));
  EXPECT_TRUE(logs.Messages().empty());
}

// A capturer whose monitor list the test changes, counting enumerations.
struct changingCapturer : desktop::Capturer {
  std::shared_ptr<std::vector<desktop::Monitor>> list;
  std::shared_ptr<int> enumerations;
  std::shared_ptr<bool> fail;
  Result<desktop::Frame> Capture(int) override { return MakeError("desktop: no frames here"); }
  Status Close() override { return OK(); }
  Result<std::vector<desktop::Monitor>> Monitors() override {
    // Counted before the failure check, so failed attempts are included in the total.
    ++*enumerations;
    if (*fail) return MakeError("desktop: cannot open display");
    return *list;
  }
};

// The test's own clock variable drives expiry, so no real waiting is needed. Of five moves, four
// enumerate: the first, the expired one, the failing one and the retry. Four also inject, but a
// different four, as the second uses the kept list and the fourth is dropped.
TEST(InputService, MonitorListIsReadAgainAfterItsTTL) {
  auto list = std::make_shared<std::vector<desktop::Monitor>>(
      std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, 1000, 1000, true}});
  auto enumerations = std::make_shared<int>(0);
  auto fail = std::make_shared<bool>(false);
  auto t = std::chrono::steady_clock::now();
  base::Logger& log = base::DiscardLogger();
  auto inj = std::make_unique<input::FakeInjector>();
  auto* fake = inj.get();
  InputService svc(log,
                   std::make_shared<CaptureProvider>([=]() -> std::unique_ptr<desktop::Capturer> {
                     auto c = std::make_unique<changingCapturer>();
                     c->list = list;
                     c->enumerations = enumerations;
                     c->fail = fail;
                     return c;
                   }),
                   std::move(inj), [&] { return t; });
  Recorder rec;
  auto move = [&] {
    ASSERT_TRUE(svc.Handle(rec.sender(), nullptr, AppInputEvent, bytes(R"({"kind":"move","x":0.5,"y":0.5})")));
  };

  move();
  t += MonitorListTTL / 2;
  *list = {{0, "Display 1", 0, 0, 2000, 2000, true}};
  move();  // within the TTL: the kept list
  t += MonitorListTTL;
  move();  // expired: the new layout
  *fail = true;
  t += MonitorListTTL;
  move();  // enumeration fails: dropped, nothing kept
  *fail = false;
  // The clock has not moved since the failure, so an enumeration here shows that a failed result
  // is not cached for a TTL.
  move();  // read again at once
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"move 500 500", "move 500 500", "move 1000 1000", "move 1000 1000"}));
  EXPECT_EQ(*enumerations, 4);
}

// Infinities go to the nearer end. NaN compares false with everything and must still give 0,
// because converting it to a pixel number would be undefined.
TEST(InputService, ClampUnit) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {{-0.2, 0}, {0, 0}, {0.5, 0.5}, {1, 1}, {1.7, 1},
                                             {-inf, 0}, {inf, 1}, {std::nan(""), 0}};
  for (auto [in, want] : cases) EXPECT_EQ(clampUnit(in), want) << in;
}

#ifndef _WIN32
// The service with the real X11 injector and capturer on a private Xvfb
// whose 1920x1080 screen shows two monitors side by side (Linux only).
class InputServiceX11 : public ::testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests, so a test should wait for
  // the result of its own move and not assume a starting position.
  static void SetUpTestSuite() {
    server_ = new desktop::testing::Xvfb();
    ASSERT_TRUE(server_->Start()) << "cannot start Xvfb";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::unique_ptr<InputService> service(CapturerFactory capturer) {
    return std::make_unique<InputService>(log_, std::make_shared<CaptureProvider>(std::move(capturer)),
                                          input::NewX11Injector({server_->name()}));
  }
  // pointerAt waits until the pointer, as the capturer sees it, is at the
  // virtual-screen pixel (x, y).
  bool pointerAt(int x, int y) {
    // Opens its own capturer on the display, so the position comes from the X server and not from
    // the service under test. The move may not be visible there at once, hence the polling every 5
    // ms for up to 3 seconds.
    auto cap = desktop::NewX11Capturer(desktop::X11Options{server_->name(), false});
    auto* cursor = dynamic_cast<desktop::CursorCapturer*>(cap.get());
    auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      auto cs = cursor->Cursor(0);  // monitor 0 starts at the origin
      if (cs && cs->X == x && cs->Y == y) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static inline desktop::testing::Xvfb* server_ = nullptr;
  base::Logger& log_ = base::DiscardLogger();
  Recorder rec_;
};

TEST_F(InputServiceX11, MoveOnAFullHDMonitor) {
  // The monitor list is a fake covering the whole screen, so only the injector is real here: 0.25
  // * 1920 = 480 and 0.75 * 1080 = 810.
  auto svc = service(monitors({{0, "Display 1", 0, 0, 1920, 1080, true}}));
  ASSERT_TRUE(svc->Handle(rec_.sender(), nullptr, AppInputEvent, bytes(R"({"kind":"move","x":0.25,"y":0.75})")));
  EXPECT_TRUE(pointerAt(480, 810));
  svc->Reset();
}

TEST_F(InputServiceX11, MoveOnTheSecondOfTwoMonitorsLandsOnTheRightHalf) {
  const std::string display = server_->name();
  // Here the geometry comes from the real capturer. Each monitor is 960 wide, so x 0.5 on the
  // second is 960 + 480 = 1440, and x 0 is its left edge at 960.
  auto svc = service([display] { return desktop::NewX11Capturer(desktop::X11Options{display, false}); });
  ASSERT_TRUE(svc->Handle(rec_.sender(), nullptr, AppInputEvent,
                          bytes(R"({"kind":"move","monitor":1,"x":0.5,"y":0.5})")));
  EXPECT_TRUE(pointerAt(1440, 540));
  ASSERT_TRUE(svc->Handle(rec_.sender(), nullptr, AppInputEvent,
                          bytes(R"({"kind":"move","monitor":1,"x":0,"y":1})")));
  EXPECT_TRUE(pointerAt(960, 1079));
  ASSERT_TRUE(svc->Handle(rec_.sender(), nullptr, AppInputProbe, {}));
  // One entry in total: the two moves before the probe sent nothing.
  ASSERT_EQ(rec_.sent.size(), 1u);
  EXPECT_EQ(rec_.sent[0].body, R"({"supported":true})");
  svc->Reset();
}
#endif

}  // namespace
}  // namespace tavmir::agent

namespace tavmir::agent {
namespace {

// Goes through the protocol's own encoder, so the text is escaped as the decoder expects. The
// result is copied into a string that the caller can keep while a view points into it.
std::string textEvent(const std::string& text) {
  protocol::InputEvent ev;
  ev.kind = "text";
  ev.text = text;
  return std::string(AsString(protocol::Encode(ev)));
}

TEST(InputServiceText, TooLongIsRefusedAndNothingTyped) {
  Fixture f;
  // The letters are one byte each, so the string's length equals the byte count that the limit is
  // measured in.
  ASSERT_TRUE(f.event(textEvent(std::string(MaxTypedText, 'a'))));
  EXPECT_EQ(f.fake->Calls().size(), 1u) << "a text of exactly the limit is typed";
  // The refusal comes after decoding, so it is logged as an injection failure while the event
  // still returns success.
  ASSERT_TRUE(f.event(textEvent(std::string(MaxTypedText + 1, 'a'))));
  EXPECT_EQ(f.fake->Calls().size(), 1u) << "a text over the limit typed something";
  EXPECT_TRUE(f.logs.Contains("input injection failed: input: text too long (65537 bytes, at most 65536)"));
}

TEST(InputServiceText, TypingStopsWhenTheSessionEnds) {
  Fixture f;
  f.fake->SetTypingPace(std::chrono::milliseconds(2));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Handling blocks the test's thread while it types, so the cancellation has to come from another
  // one. The capture is written with an initializer because a structured binding cannot be
  // captured by its plain name before C++20.
  std::thread ender([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // Kept in a named variable because the view made from it is used in a later statement.
  const std::string json = textEvent(std::string(30000, 'x'));
  const ByteView body = bytes(json);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.svc->HandleWithin(f.rec.sender(), nullptr, AppInputEvent, body, ctx));
  const auto took = std::chrono::steady_clock::now() - t0;
  ender.join();
  EXPECT_LT(took, std::chrono::seconds(10)) << "typing went on after the session ended";
  auto calls = f.fake->Calls();
  // A text cut short is still recorded as one call holding the part that was typed. The entry
  // starts with "text ", so a size below 30000 means that at most 29994 letters went through.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LT(calls[0].size(), 30000u) << "the whole text was typed";
  EXPECT_FALSE(f.logs.Contains("input injection failed")) << "a stopped text is not a failure";

  // Text queued behind it, handled with the session already over, types
  // nothing.
  const std::string late = textEvent("late");
  // Uses the context that is already cancelled; the event counts as handled, yet the number of
  // calls stays at one.
  ASSERT_TRUE(f.svc->HandleWithin(f.rec.sender(), nullptr, AppInputEvent, bytes(late), ctx));
  EXPECT_EQ(f.fake->Calls().size(), 1u);
}

}  // namespace
}  // namespace tavmir::agent
