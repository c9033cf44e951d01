/*
 * Checks the identity store against real files in a temporary folder, along with the folder lookup
 * and the timestamp format. The store tests call the public functions, then load again or compare
 * the raw file text, so both the returned value and the saved one are covered. The folder-lookup
 * tests change process-wide environment variables and put them back at their end.
 */
#include "agent/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config_dir.h"
#include "authn/authn.h"
#include "base/paths.h"
#include "base/private_access_testing.h"
#include "secure/secure.h"

namespace tavmir::agent {
namespace {

namespace fs = std::filesystem;

// The process ID and test name set root apart from that of other tests and parallel runs; SetUp
// clears leftovers under the same name.
struct IdentityTest : ::testing::Test {
  fs::path root;
  std::string dir;  // the data folder (does not exist yet)

  void SetUp() override {
    // A folder name beyond ASCII: paths must stay UTF-8 on every platform.
    root = fs::temp_directory_path() /
           base::PathFromUTF8("tavmir-id-\u00e4\u65e5-" + std::to_string(::getpid()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Two levels are missing, data and tavmir, so the code under test has to create the parent as
    // well.
    dir = base::PathToUTF8(root / "data" / "tavmir");
  }
  void TearDown() override { fs::remove_all(root); }

  std::string file() const { return base::PathToUTF8(base::PathFromUTF8(dir) / "identity.json"); }
  std::string read() const {
    std::ifstream in(base::PathFromUTF8(file()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next load. It creates no folders: dir must exist first.
  void write(const std::string& s) const { std::ofstream(base::PathFromUTF8(file()), std::ios::binary) << s; }
};

TEST_F(IdentityTest, FirstStartCreatesThePrivateFile) {
  auto id = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->deviceId.size(), 9u);
  EXPECT_NE(id->deviceId[0], '0');
  EXPECT_EQ(id->signSeed.size(), 64u);
  EXPECT_EQ(id->privateKey.size(), 64u);
  EXPECT_TRUE(ParseRFC3339(id->createdAt)) << id->createdAt;
  EXPECT_FALSE(id->Unattended());
  EXPECT_EQ(id->Fingerprint(), secure::IdentityFingerprint(id->PublicKey()));

  std::string content = read();
  // Comparing the full text fixes the key order, the indentation, the missing final newline and
  // the absence of both credential keys.
  EXPECT_EQ(content, "{\n  \"deviceId\": \"" + id->deviceId + "\",\n  \"createdAt\": \"" + id->createdAt +
                         "\",\n  \"signSeed\": \"" + id->signSeed + "\"\n}");
  base::testing::ExpectPrivate(file(), 0600);
  base::testing::ExpectPrivate(dir, 0700);
  base::testing::ExpectPrivate(base::PathToUTF8(root / "data"), 0700);

  // The next start reads the same identity.
  auto again = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deviceId, id->deviceId);
  // The private key is not in the file, so equality shows it was rebuilt from the seed.
  EXPECT_EQ(again->privateKey, id->privateKey);
  EXPECT_EQ(read(), content);
}

// Each text fails a different check in the load: JSON parsing, object shape, ID length, ID type,
// createdAt syntax, and the day range (30 February).
TEST_F(IdentityTest, CorruptFilesGiveANewIdentity) {
  const std::string seed(64, 'a');
  const char* cases[] = {
      "not json",
      "[1,2]",
      R"({"deviceId":"12345678","createdAt":"2024-01-02T03:04:05Z","signSeed":"SEED"})",  // eight digits
      R"({"deviceId":123456789,"createdAt":"2024-01-02T03:04:05Z","signSeed":"SEED"})",   // wrong type
      R"({"deviceId":"123456789","createdAt":"yesterday","signSeed":"SEED"})",
      R"({"deviceId":"123456789","createdAt":"2024-02-30T03:04:05Z","signSeed":"SEED"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(base::EnsurePrivateDir(dir));
    std::string text = c;
    // A valid 64-digit seed goes in, so a rejection comes from the field the case spoils. The
    // first two texts have no placeholder and stay as they are.
    if (auto p = text.find("SEED"); p != std::string::npos) text.replace(p, 4, seed);
    write(text);
    auto id = LoadOrCreateIdentity(dir);
    ASSERT_TRUE(id);
    EXPECT_NE(id->deviceId, "123456789");
    EXPECT_NE(id->signSeed, seed);
    EXPECT_EQ(id->deviceId.size(), 9u);
    EXPECT_NE(read().find(id->deviceId), std::string::npos);
  }
}

// 63 hex digits cannot decode to 32 bytes, so the load keeps the record and goes on to the key
// repair at its end.
TEST_F(IdentityTest, DamagedSeedKeepsIDAndCredentials) {
  ASSERT_TRUE(base::EnsurePrivateDir(dir));
  const std::string seed63(63, 'b');
  write(R"({"deviceId":"123456789","createdAt":"2024-01-02T03:04:05.5+02:00","signSeed":")" + seed63 +
        R"(","passwordHash":"pbkdf2$sha256$1$AA$AA","totpSecret":"ABC","extra":1})");
  auto id = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->deviceId, "123456789");
  // createdAt is carried as text: .5 and +02:00 come back as written, not converted to the local
  // zone.
  EXPECT_EQ(id->createdAt, "2024-01-02T03:04:05.5+02:00");
  EXPECT_EQ(id->passwordHash, "pbkdf2$sha256$1$AA$AA");
  EXPECT_EQ(id->totpSecret, "ABC");
  EXPECT_EQ(id->signSeed.size(), 64u);
  // The saved record has the new seed, and the unknown key extra is gone because EncodeIdentity
  // writes only the fields it knows.
  EXPECT_EQ(read(), "{\n  \"deviceId\": \"123456789\",\n  \"createdAt\": \"2024-01-02T03:04:05.5+02:00\",\n"
                    "  \"signSeed\": \"" + id->signSeed + "\",\n  \"passwordHash\": \"pbkdf2$sha256$1$AA$AA\",\n"
                    "  \"totpSecret\": \"ABC\"\n}");
}

TEST_F(IdentityTest, SetPasswordCreatesIdentityAndWithoutTOTPRemovesSecret) {
  auto secret = EnableUnattended(dir, "pw", true);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->size(), 32u);
  auto id = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(id);
  EXPECT_TRUE(authn::VerifyPassword("pw", id->passwordHash));
  EXPECT_EQ(id->totpSecret, *secret);
  std::string devID = id->deviceId, seed = id->signSeed;

  // The second call passes an empty secret to saveUnattended, which overwrites the first one; ID
  // and seed must survive the rewrite.
  auto none = EnableUnattended(dir, "pw2", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  id = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(id);
  EXPECT_TRUE(authn::VerifyPassword("pw2", id->passwordHash));
  EXPECT_EQ(id->totpSecret, "");
  EXPECT_EQ(read().find("totpSecret"), std::string::npos);
  EXPECT_EQ(id->deviceId, devID);
  EXPECT_EQ(id->signSeed, seed);

  auto empty = EnableUnattended(dir, "", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "agent: unattended password must not be empty");
}

TEST_F(IdentityTest, DisableUnattendedDropsOnlyTheCredentials) {
  ASSERT_TRUE(EnableUnattended(dir, "pw", true));
  auto before = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(before);
  ASSERT_TRUE(DisableUnattended(dir));
  auto after = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->deviceId, before->deviceId);
  EXPECT_EQ(after->createdAt, before->createdAt);
  EXPECT_EQ(after->signSeed, before->signSeed);
  // The keys must be absent, not present with empty values.
  EXPECT_EQ(read().find("passwordHash"), std::string::npos);
  EXPECT_EQ(read().find("totpSecret"), std::string::npos);
  base::testing::ExpectPrivate(file(), 0600);
}

// plain is a regular file, so no folder can be made beneath it. DisableUnattended meets the same
// error because it loads the identity first.
TEST_F(IdentityTest, UnwritableFolderIsAnError) {
  std::ofstream(root / "plain") << "x";
  auto id = LoadOrCreateIdentity(base::PathToUTF8(root / "plain" / "sub"));
  ASSERT_FALSE(id);
  EXPECT_FALSE(DisableUnattended(base::PathToUTF8(root / "plain" / "sub")));
}

#ifdef _WIN32
// An empty dir falls back to the user's configuration folder plus tavmir, while a given dir comes
// back unchanged. Setting a variable to an empty string removes it on Windows, which gives the
// not-defined case.
TEST(ConfigDirTest, AppData) {
  // The roaming application-data folder, also under a name beyond ASCII.
  std::wstring old = ::_wgetenv(L"APPDATA") ? ::_wgetenv(L"APPDATA") : L"";
  ::_wputenv_s(L"APPDATA", L"C:\\Users\\J\u00f6rg \u65e5\u672c\\AppData\\Roaming");
  EXPECT_EQ(*base::UserConfigDir(), "C:\\Users\\J\u00f6rg \u65e5\u672c\\AppData\\Roaming");
  EXPECT_EQ(*DataDir(""), "C:\\Users\\J\u00f6rg \u65e5\u672c\\AppData\\Roaming\\tavmir");
  EXPECT_EQ(*IdentityPath(""), "C:\\Users\\J\u00f6rg \u65e5\u672c\\AppData\\Roaming\\tavmir\\identity.json");
  EXPECT_EQ(*DataDir("D:\\given"), "D:\\given");
  ::_wputenv_s(L"APPDATA", L"rel");
  EXPECT_EQ(base::UserConfigDir().error().message(), "path in %AppData% is relative");
  ::_wputenv_s(L"APPDATA", L"");
  EXPECT_EQ(base::UserConfigDir().error().message(), "%AppData% is not defined");
  EXPECT_FALSE(DataDir(""));
  ::_wputenv_s(L"APPDATA", old.c_str());
}
#else
// Walks the lookup order: XDG_CONFIG_HOME, then HOME with .config added, then an error. A relative
// XDG_CONFIG_HOME is an error too.
TEST(ConfigDirTest, XDGThenHome) {
  // Copied into strings, since a later setenv may invalidate the pointer getenv returned.
  std::string oldXDG = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(*base::UserConfigDir(), "/x/cfg");
  EXPECT_EQ(*DataDir(""), "/x/cfg/tavmir");
  EXPECT_EQ(*DataDir("/given"), "/given");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  EXPECT_FALSE(base::UserConfigDir());
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*base::UserConfigDir(), "/home/u/.config");
  ::unsetenv("HOME");
  auto none = base::UserConfigDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_FALSE(DataDir(""));
  // Both variables are unset by now, so one that was unset at the start needs no call.
  if (!oldHome.empty()) ::setenv("HOME", oldHome.c_str(), 1);
  if (!oldXDG.empty()) ::setenv("XDG_CONFIG_HOME", oldXDG.c_str(), 1);
}
#endif

// The local zone differs between machines, so only the fraction is compared as text: 120 ms must
// read .12.
TEST(RFC3339Test, FormatAndParse) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120);
  std::string s = FormatRFC3339Local(t);
  EXPECT_TRUE(ParseRFC3339(s)) << s;
  EXPECT_NE(s.find(".12"), std::string::npos) << s;
  EXPECT_EQ(s.find(".120"), std::string::npos) << s;  // trailing zeros dropped
  EXPECT_TRUE(ParseRFC3339("2024-02-29T23:59:59.123456789-07:30"));
  EXPECT_TRUE(ParseRFC3339("2024-01-01T00:00:00Z"));
  // One broken rule per text: no leap day in 2023, no zone, a space for T, an empty fraction, ten
  // fraction digits, month 13, hour 24, an offset without a colon, and no text at all.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+0100", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavmir::agent
