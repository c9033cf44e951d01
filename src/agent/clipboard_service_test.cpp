/*
 * Checks the clipboard service at two levels: alone, with a fake clipboard and a sender that
 * records the replies, and behind Services, where the permissions decide whether a request reaches
 * it. Reply bodies are compared as exact JSON text, so key order and left-out fields are part of
 * what is tested.
 */
#include "agent/clipboard_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/services.h"
#include "clipboard/fake_clipboard.h"
#include "protocol/records.h"

namespace tavmir::agent {
namespace {

using namespace protocol;

struct reply {
  AppType type;
  std::string body;
};

// svc is built from fake, so fake must stay declared before it. send captures this, so the fixture
// has to stay where it was made.
struct clipFixture {
  std::shared_ptr<clipboard::FakeClipboard> fake = std::make_shared<clipboard::FakeClipboard>();
  std::unique_ptr<Service> svc = NewClipboardService(fake);
  std::vector<reply> sent;
  Sender send = [this](AppType t, ByteView b) -> Status {
    // The bytes are copied because the service passes a view of a temporary Encode result, which
    // is gone once the call returns.
    sent.push_back({t, std::string(b.begin(), b.end())});
    return OK();
  };

  Status handle(AppType t, const Bytes& body = {}) { return svc->Handle(send, nullptr, t, body); }
};

TEST(ClipboardServiceTest, GetAnswersTheTextOrNotAvailable) {
  struct tc {
    const char* name;
    std::string text;
    bool available;
    std::optional<std::string> getError;
    std::string want;  // the AppClipData body
  };
  // An empty clipboard still counts as available; only a failed read or a missing clipboard gives
  // false. The last two cases hold a text that must not show up in the reply.
  const std::vector<tc> cases = {
      {"text with U+1F600", "Привет 😀", true, std::nullopt, R"({"available":true,"text":"Привет 😀"})"},
      {"no text (a picture, or empty)", "", true, std::nullopt, R"({"available":true,"text":""})"},
      {"held by another program", "secret", true, "clipboard: timed out waiting for the selection owner",
       R"({"available":false,"text":""})"},
      {"no clipboard at all", "secret", false, std::nullopt, R"({"available":false,"text":""})"},
  };
  for (const tc& c : cases) {
    clipFixture f;
    f.fake->SetText(c.text);
    f.fake->SetAvailable(c.available);
    f.fake->FailGet(c.getError);
    ASSERT_TRUE(f.handle(AppClipGet)) << c.name;
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    EXPECT_EQ(f.sent[0].type, AppClipData) << c.name;
    EXPECT_EQ(f.sent[0].body, c.want) << c.name;
  }
}

TEST(ClipboardServiceTest, SetStoresTheTextAndAcknowledges) {
  struct tc {
    const char* name;
    std::string text;
    std::optional<std::string> setError;
    std::string wantAck;
    // The clipboard's text after the request: "before" when the write fails, since the old text
    // must survive.
    std::string wantText;
  };
  const std::vector<tc> cases = {
      {"text with U+1F600", "Привет 😀", std::nullopt, R"({"ok":true})", "Привет 😀"},
      {"empty text", "", std::nullopt, R"({"ok":true})", ""},
      {"failure carries the error text", "x", "clipboard: cannot own the selection",
       R"({"ok":false,"error":"clipboard: cannot own the selection"})", "before"},
  };
  for (const tc& c : cases) {
    clipFixture f;
    f.fake->SetText("before");
    f.fake->FailSet(c.setError);
    ASSERT_TRUE(f.handle(AppClipSet, Encode(ClipSet{c.text}))) << c.name;
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    EXPECT_EQ(f.sent[0].type, AppClipAck) << c.name;
    EXPECT_EQ(f.sent[0].body, c.wantAck) << c.name;
    EXPECT_EQ(f.fake->Text(), c.wantText) << c.name;
  }
}

// {"text":5} is valid JSON with a wrong field type and "not json" does not parse at all; both must
// return an error before the clipboard is touched. The service's own reply types, sent back to it,
// succeed without an answer.
TEST(ClipboardServiceTest, MalformedSetIsAnErrorAndOtherTypesAreIgnored) {
  clipFixture f;
  f.fake->SetText("kept");
  auto st = f.handle(AppClipSet, ToBytes(R"({"text":5})"));
  EXPECT_FALSE(st);
  EXPECT_FALSE(f.handle(AppClipSet, ToBytes("not json")));
  EXPECT_TRUE(f.handle(AppClipAck, Encode(ClipAck{true})));
  EXPECT_TRUE(f.handle(AppClipData));
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.fake->Text(), "kept");
  EXPECT_EQ(f.fake->Sets(), 0);
}

// Through the session's dispatch: without the Clipboard permission the
// clipboard is neither read nor written, and nothing is answered.
TEST(ClipboardServiceTest, OnlyWithTheClipboardPermission) {
  for (bool allowed : {false, true}) {
    auto fake = std::make_shared<clipboard::FakeClipboard>();
    fake->SetText("host text");
    ServiceFactories factories;
    // The factory hands out the same fake the test holds, so its text and counters can be
    // inspected afterwards.
    factories.clipboard = [fake](base::Logger&) { return NewClipboardService(fake); };
    Permissions perms = Permissions::None();
    perms.Clipboard = allowed;
    Services services(base::DiscardLogger(), perms, factories);
    std::vector<AppType> sent;
    Sender send = [&](AppType t, ByteView) -> Status {
      sent.push_back(t);
      return OK();
    };
    // Handle succeeds in both rounds: a request without the permission is dropped, not reported as
    // an error.
    ASSERT_TRUE(services.Handle(send, nullptr, AppClipGet, {}));
    ASSERT_TRUE(services.Handle(send, nullptr, AppClipSet, Encode(ClipSet{"viewer text"})));
    if (allowed) {
      EXPECT_EQ(sent, (std::vector<AppType>{AppClipData, AppClipAck}));
      EXPECT_EQ(fake->Text(), "viewer text");
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(fake->Gets(), 0);
      EXPECT_EQ(fake->Text(), "host text");
    }
  }
}

}  // namespace
}  // namespace tavmir::agent
