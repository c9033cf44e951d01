// The portable controller on a fake backend: order of the switches, the log
// lines, failures and restoring on every way out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "privacy/privacy.h"

namespace tavmir::privacy {
namespace {

// events is one sequence of backend calls and log lines, in the order they
// happened.
struct events {
  std::vector<std::string> list;
  base::Logger logger{[this](std::string_view line) {
    // Lines are "[tavmir] <date> <time> <message>\n".
    const size_t prefix = base::Logger::FormatLine({}, "").size() - 1;
    std::string msg(line.substr(prefix));
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    list.push_back("log " + msg);
  }};
};

struct fakeBackend final : Backend {
  events* ev;
  bool failBlank, failBlock;
  fakeBackend(events* e, bool fb, bool fk) : ev(e), failBlank(fb), failBlock(fk) {}
  Status BlankOn() override {
    ev->list.push_back("BlankOn");
    if (failBlank) return MakeError("privacy: cannot set the gamma ramps");
    return OK();
  }
  void BlankOff() override { ev->list.push_back("BlankOff"); }
  Status BlockOn() override {
    ev->list.push_back("BlockOn");
    if (failBlock) return MakeError("privacy: XInput 2 missing");
    return OK();
  }
  void BlockOff() override { ev->list.push_back("BlockOff"); }
};

constexpr const char* kBlockedTrue = "log privacy: local input blocked=true";
constexpr const char* kBlockedFalse = "log privacy: local input blocked=false";
constexpr const char* kBlockUnavailable = "log privacy: input block unavailable";
constexpr const char* kBlankOn = "log privacy: black screen on";
constexpr const char* kBlankOff = "log privacy: black screen off";
constexpr const char* kBlankUnavailable = "log privacy: black screen unavailable";

// A step is Set(blank, block), or Close when close is true.
struct step {
  bool blank = false, block = false, close = false;
};
constexpr step kClose{false, false, true};

TEST(ControllerTest, SwitchOrderAndLogLines) {
  struct tc {
    const char* name;
    std::vector<step> steps;
    bool failBlank = false, failBlock = false;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"both on from off: block first, then blank", {{true, true}}, false, false,
       {"BlockOn", kBlockedTrue, "BlankOn", kBlankOn}},
      {"block off leaves blank on", {{true, true}, {true, false}}, false, false,
       {"BlockOn", kBlockedTrue, "BlankOn", kBlankOn, "BlockOff", kBlockedFalse}},
      {"off from off does and logs nothing", {{false, false}}, false, false, {}},
      {"a repeated state changes nothing", {{true, true}, {true, true}, {false, true}, {false, true}}, false, false,
       {"BlockOn", kBlockedTrue, "BlankOn", kBlankOn, "BlankOff", kBlankOff}},
      {"close turns block, then blank off", {{true, true}, kClose}, false, false,
       {"BlockOn", kBlockedTrue, "BlankOn", kBlankOn, "BlockOff", kBlockedFalse, "BlankOff", kBlankOff}},
      {"close with both off does nothing", {kClose}, false, false, {}},
      {"the controller is usable after close", {{false, true}, kClose, {false, true}}, false, false,
       {"BlockOn", kBlockedTrue, "BlockOff", kBlockedFalse, "BlockOn", kBlockedTrue}},
      {"failures are logged, the switches stay off and a later set retries",
       {{true, true}, {true, true}, kClose},
       true,
       true,
       {"BlockOn", kBlockUnavailable, "BlankOn", kBlankUnavailable, "BlockOn", kBlockUnavailable, "BlankOn",
        kBlankUnavailable}},
      {"a failed blank does not undo the block", {{true, true}, {false, false}}, true, false,
       {"BlockOn", kBlockedTrue, "BlankOn", kBlankUnavailable, "BlockOff", kBlockedFalse}},
  };
  for (const tc& c : cases) {
    events ev;
    {
      auto ctl = NewWithBackend(ev.logger, std::make_unique<fakeBackend>(&ev, c.failBlank, c.failBlock));
      for (const step& s : c.steps) {
        if (s.close) {
          ctl->Close();
        } else {
          ctl->Set(s.blank, s.block);
        }
      }
      EXPECT_EQ(ev.list, c.want) << c.name;
      ctl->Close();  // leaves the destructor nothing to do
      ev.list.clear();
    }
    EXPECT_TRUE(ev.list.empty()) << c.name;
  }
}

// A session whose thread dies by an exception still restores: unwinding
// destroys the controller, which closes itself.
TEST(ControllerTest, DestroyedControllerRestores) {
  events ev;
  std::thread session([&] {
    try {
      auto ctl = NewWithBackend(ev.logger, std::make_unique<fakeBackend>(&ev, false, false));
      ctl->Set(true, true);
      throw std::runtime_error("session thread failed");
    } catch (const std::runtime_error&) {
    }
  });
  session.join();
  EXPECT_EQ(ev.list, (std::vector<std::string>{"BlockOn", kBlockedTrue, "BlankOn", kBlankOn, "BlockOff",
                                                kBlockedFalse, "BlankOff", kBlankOff}));
}

}  // namespace
}  // namespace tavmir::privacy
