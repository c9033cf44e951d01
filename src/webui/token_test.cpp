// The app token's file: made once, owner-only, kept across starts, replaced
// when it holds anything but a token.
#include "webui/token.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/private_access_testing.h"
#include "webui/app_harness.h"

namespace tavmir::webui {
namespace {

TEST(AppToken, MadeOnceOwnerOnlyAndKept) {
  testing::tempDir dir;
  const std::string sub = base::PathToUTF8(base::PathFromUTF8(dir.path) / "data");
  auto first = LoadOrCreateAppToken(sub);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string file = base::PathToUTF8(base::PathFromUTF8(sub) / "app-token");
  base::testing::ExpectPrivate(file, 0600u);
  base::testing::ExpectPrivate(sub, 0700u);
  auto again = LoadOrCreateAppToken(sub);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  for (const char* junk : {"", "short", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
    ASSERT_TRUE(base::WritePrivateFile(file, AsBytes(junk)));
    auto fresh = LoadOrCreateAppToken(sub);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first) << "junk: " << junk;
    EXPECT_EQ(fresh->size(), 64u);
  }
  auto unsaved = LoadOrCreateAppToken("");
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->size(), 64u);
  EXPECT_FALSE(std::filesystem::exists("app-token")) << "a token was written into the current folder";
  EXPECT_EQ(AppEntryURL("127.0.0.1:8770", "ab"), "http://127.0.0.1:8770/?token=ab");
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abd", "abc"));
  EXPECT_FALSE(SameToken("ab", "abc"));
}

}  // namespace
}  // namespace tavmir::webui
