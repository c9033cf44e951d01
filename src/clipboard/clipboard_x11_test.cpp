// The X11 clipboard against a private Xvfb, with xclip as the other X
// client (reading what we set, setting what we read).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "clipboard/clipboard_x11.h"
#include "desktop/xvfb_test_server.h"

// Xlib last: its macros (Bool, None, Status) clash with other headers.
#include <X11/Xlib.h>
#undef Status

namespace tavmir::clipboard {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using desktop::testing::Xvfb;

const std::string kGreeting = "Привет 😀";

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Xvfb::Options o;
    o.screen = "320x240x24";
    o.twoMonitors = false;
    server_ = new Xvfb(o);
    ASSERT_TRUE(server_->Start()) << "cannot start Xvfb";
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    X11Options o;
    o.display = server_->name();
    clip_ = NewX11Clipboard(o);
  }

  // xclipOut is what `xclip -o -selection clipboard` prints.
  static std::string xclipOut(const std::string& target = "") {
    // A reader stuck in a broken transfer gives up instead of hanging the test.
    std::string cmd = "DISPLAY=" + server_->name() + " timeout 10 xclip -o -selection clipboard";
    if (!target.empty()) cmd += " -t " + target;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // xclipIn makes xclip the owner of text (as target, when given). xclip
  // forks and serves in the background until another client takes the
  // selection.
  static void xclipIn(const std::string& text, const std::string& target = "") {
    std::string cmd = "DISPLAY=" + server_->name() + " xclip -i -selection clipboard";
    if (!target.empty()) cmd += " -t " + target;
    cmd += " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), p);
    ::pclose(p);
  }

  // getEventually reads until the text is want or 3 s passed (xclip takes
  // the selection only after it forked), returning the last reading.
  Result<std::string> getEventually(const std::string& want) {
    Result<std::string> got = clip_->Get();
    for (int i = 0; i < 60 && !(got && *got == want); ++i) {
      std::this_thread::sleep_for(50ms);
      got = clip_->Get();
    }
    return got;
  }

  static Xvfb* server_;
  std::unique_ptr<Clipboard> clip_;
};

Xvfb* X11ClipboardTest::server_ = nullptr;

TEST_F(X11ClipboardTest, TextSetHereIsReadByAnotherClient) {
  EXPECT_TRUE(clip_->Available());
  const struct {
    const char* name;
    std::string set, want;
  } cases[] = {
      {"greeting", kGreeting, kGreeting},
      {"empty", "", ""},
      {"lines and tabs", "a\tb\r\nc\n", "a\tb\r\nc\n"},
      {"readers see the text before a NUL", "ab\0cd"s, "ab"},
      {"an invalid byte becomes U+FFFD", "a\xFFz", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clip_->Set(c.set)) << c.name;
    EXPECT_EQ(xclipOut(), c.want) << c.name;
    auto got = clip_->Get();
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A STRING reader gets ISO 8859-1, with '?' for what it cannot hold.
  ASSERT_TRUE(clip_->Set("café 😀"));
  EXPECT_EQ(xclipOut("STRING"), "caf\xE9 ?");
}

TEST_F(X11ClipboardTest, TextSetByAnotherClientIsReadHere) {
  xclipIn(kGreeting);
  auto got = getEventually(kGreeting);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, kGreeting);

  // An owner that offers STRING only: ISO 8859-1 turned into UTF-8.
  xclipIn("caf\xE9", "STRING");
  got = getEventually("café");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "café");

  // An owner with a picture only: no text, and no failure.
  xclipIn("\x89PNG\r\n", "image/png");
  got = getEventually("");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "");
}

TEST_F(X11ClipboardTest, AnotherOwnerReplacesOursAndOursReplacesIt) {
  ASSERT_TRUE(clip_->Set("ours"));
  xclipIn("theirs");
  auto got = getEventually("theirs");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "theirs");
  ASSERT_TRUE(clip_->Set(kGreeting));
  EXPECT_EQ(xclipOut(), kGreeting);
}

TEST_F(X11ClipboardTest, TheTextOutlivesTheClipboardObjectThatSetIt) {
  ASSERT_TRUE(clip_->Set("still here"));
  clip_.reset();
  EXPECT_EQ(xclipOut(), "still here");
}

TEST_F(X11ClipboardTest, LargeTextsGoInParts) {
  X11Options o;
  o.display = server_->name();
  o.incrChunk = 4096;
  auto small = NewX11Clipboard(o);
  std::string big;
  while (big.size() < 300000) big += kGreeting + " " + std::to_string(big.size()) + "\n";
  ASSERT_TRUE(small->Set(big));
  EXPECT_EQ(xclipOut(), big);  // another client reads it incrementally
  auto got = small->Get();     // and so do we
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, big);
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersTimesOut) {
  Display* d = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);  // and then never reads its events

  X11Options o;
  o.display = server_->name();
  o.ownerWait = 200ms;
  auto got = NewX11Clipboard(o)->Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clipboard: timed out waiting for the selection owner");
  XCloseDisplay(d);
}

TEST(X11ClipboardNoDisplayTest, UnavailableAndEveryCallFails) {
  X11Options o;
  o.display = ":64999";
  auto clip = NewX11Clipboard(o);
  EXPECT_FALSE(clip->Available());
  auto got = clip->Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clipboard: cannot open display");
  auto st = clip->Set("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clipboard: cannot open display");
}

}  // namespace
}  // namespace tavmir::clipboard
