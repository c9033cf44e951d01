/*
 * Tests password hashing and one-time codes against known vectors, then against hostile or odd
 * input. Vectors come from a shared JSON file and from constants in the tests. The internal
 * functions are called directly where a fixed salt or counter is needed to get a predictable
 * result, while the public functions are checked for what they accept and refuse. Several tests
 * use hotp to make the codes that VerifyTOTP must judge, so the fixed hotp vectors underpin them.
 */
#include "authn/authn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "authn/internal.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/shared_data.h"

namespace tavmir::authn {
namespace {

using base::json::Json;

// Records a failure but still returns an object when the file cannot be read, since a fatal gtest
// assertion cannot be used in a function that returns a value.
Json loadVectors() {
  auto j = base::LoadSharedJson("vectors/secure.json");
  EXPECT_TRUE(j.has_value()) << "cannot read " << base::SharedPath("vectors/secure.json");
  return j ? *j : Json::object();
}

// Unlike the splitter under test, getline yields no final empty part after a trailing '$'.
std::vector<std::string> splitDollar(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '$')) out.push_back(part);
  return out;
}

// With the salt fixed the whole hash string is deterministic, so it can be compared as text before
// being verified.
TEST(Password, Vectors) {
  const Json v = loadVectors();
  const Json& p = v["passwordHash"];
  std::string pw = p["password"];
  auto salt = base::HexDecode(p["saltHex"].get<std::string>());
  ASSERT_TRUE(salt);
  auto h = internal::hashPassword(pw, *salt, p["iterations"].get<int>());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, p["hash"]);
  auto h1000 = internal::hashPassword(pw, *salt, 1000);
  ASSERT_TRUE(h1000);
  EXPECT_EQ(*h1000, p["hashWith1000Iterations"]);
  EXPECT_TRUE(VerifyPassword(pw, p["hash"].get<std::string>()));
  // A stored count other than the default is the one used.
  EXPECT_TRUE(VerifyPassword(pw, p["hashWith1000Iterations"].get<std::string>()));
  EXPECT_FALSE(VerifyPassword(pw + " ", p["hashWith1000Iterations"].get<std::string>()));
}

// 64 bytes of output need two SHA-256 blocks, so this also covers deriving beyond the first block,
// which the 32-byte stored keys do not.
TEST(Password, PBKDF2SHA256Vector) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA-256, "passwd" / "salt", c = 1.
  auto k = internal::pbkdf2("passwd", AsBytes("salt"), 1, 64);
  ASSERT_TRUE(k);
  EXPECT_EQ(base::HexEncode(*k),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Password, NewHashShape) {
  auto h = HashPassword("s3cret");
  ASSERT_TRUE(h);
  auto f = splitDollar(*h);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "pbkdf2");
  EXPECT_EQ(f[1], "sha256");
  EXPECT_EQ(f[2], "100000");
  // Unpadded base64 carries 6 bits per character: 16 bytes are 128 bits, giving 22 characters, and
  // 32 bytes are 256 bits, giving 43.
  EXPECT_EQ(f[3].size(), 22u);
  EXPECT_EQ(f[4].size(), 43u);
  EXPECT_TRUE(VerifyPassword("s3cret", *h));
  EXPECT_FALSE(VerifyPassword("s3cret\n", *h));  // exact bytes, no trimming
  EXPECT_FALSE(VerifyPassword("", *h));
  auto h2 = HashPassword("s3cret");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2);  // fresh salt each time
}

TEST(Password, MalformedStoredHashes) {
  // Built on the 1000-iteration vector so that a parse slip would verify.
  const std::string pw = "correct horse battery staple";
  const std::string salt = "AAECAwQFBgcICQoLDA0ODw";
  const std::string key = "ppsXnjrdPB4KryJ6DrOqKqhkWrhv7PbKAMF1Eml8cZ4";
  // Control case: the untouched string must verify, otherwise the rejections below would prove
  // nothing.
  ASSERT_TRUE(VerifyPassword(pw, "pbkdf2$sha256$1000$" + salt + "$" + key));
  // The cases vary the field count, the algorithm names, the form and range of the iteration
  // count, and the base64 of salt and key. Padding is refused, and so is an empty key, which would
  // otherwise compare equal over zero bytes.
  const std::string cases[] = {
      "",
      "pbkdf2$sha256$1000$" + salt + "$" + key + "$",
      "pbkdf2$sha256$1000$" + salt + "$" + key + "$extra",
      "pbkdf2$sha256$1000$" + salt,
      "pbkdf2$sha1$1000$" + salt + "$" + key,
      "PBKDF2$sha256$1000$" + salt + "$" + key,
      "pbkdf2$sha256$0$" + salt + "$" + key,
      "pbkdf2$sha256$-1000$" + salt + "$" + key,
      "pbkdf2$sha256$+1000$" + salt + "$" + key,
      "pbkdf2$sha256$1e3$" + salt + "$" + key,
      "pbkdf2$sha256$ 1000$" + salt + "$" + key,
      "pbkdf2$sha256$$" + salt + "$" + key,
      "pbkdf2$sha256$99999999999$" + salt + "$" + key,
      "pbkdf2$sha256$1000$" + salt + "==$" + key,
      "pbkdf2$sha256$1000$" + salt + "$" + key + "=",
      "pbkdf2$sha256$1000$" + salt + "$",
      "pbkdf2$sha256$1000$" + salt + "$" + key.substr(0, 10) + "!",
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyPassword(pw, c)) << c;
}

TEST(TOTP, RFC4226) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // The ten expected codes belong to counters 0 to 9 in order.
  for (uint64_t i = 0; i < 10; i++) EXPECT_EQ(internal::hotp(AsBytes("12345678901234567890"), i), want[i]) << i;
}

TEST(TOTP, Vectors) {
  const Json v = loadVectors();
  const Json& t = v["totp"];
  std::string secret = t["secret"];
  auto key = internal::decodeSecret(secret);
  ASSERT_TRUE(key);
  for (const Json& c : t["codes"]) {
    int64_t at = c["unixTime"];
    std::string code = c["code"];
    // hotp is checked at the exact step because VerifyTOTP also accepts the neighbouring ones, so
    // on its own it would hide a counter that is off by one.
    EXPECT_EQ(internal::hotp(*key, static_cast<uint64_t>(at / 30)), code) << at;
    EXPECT_TRUE(VerifyTOTP(secret, code, at)) << at;
  }
  // RFC 6238 adds a step at 20000000000 s (8-digit 65353130).
  EXPECT_TRUE(VerifyTOTP(secret, "353130", int64_t{20000000000}));
}

// Codes are generated for steps around a fixed time, to pin the window at one step either way.
TEST(TOTP, StepWindow) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  auto key = internal::decodeSecret(secret);
  ASSERT_TRUE(key);
  const int64_t now = 1111111111;  // step 37037037
  const uint64_t step = now / 30;
  struct Case {
    int64_t offset;
    bool ok;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    // A negative offset converts to a large unsigned value, and the addition wraps to the intended
    // earlier step.
    std::string code = internal::hotp(*key, step + c.offset);
    EXPECT_EQ(VerifyTOTP(secret, code, now), c.ok) << c.offset;
  }
  // At a step boundary both neighbours count.
  const int64_t boundary = 1111111110;  // first second of step 37037037
  // 37037037 * 30 is 1111111110, so the previous step ended just a second earlier while the next
  // is a full 30 seconds away; both are accepted.
  EXPECT_TRUE(VerifyTOTP(secret, internal::hotp(*key, 37037036), boundary));
  EXPECT_TRUE(VerifyTOTP(secret, internal::hotp(*key, 37037038), boundary));
  EXPECT_FALSE(VerifyTOTP(secret, internal::hotp(*key, 37037035), boundary));
  // Step 0: the negative neighbour is skipped, not wrapped.
  EXPECT_TRUE(VerifyTOTP(secret, internal::hotp(*key, 0), 10));
  // UINT64_MAX is what counter -1 would become if it were cast instead of skipped.
  EXPECT_FALSE(VerifyTOTP(secret, internal::hotp(*key, UINT64_MAX), 10));
  // The chrono overload agrees.
  EXPECT_TRUE(VerifyTOTP(secret, "050471", std::chrono::system_clock::time_point(std::chrono::seconds(now))));
}

TEST(TOTP, SecretAndCodeForms) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // 59 / 30 is step 1, whose code is 287082, so a refusal in the table comes from the form of the
  // secret or code and not from the time.
  const int64_t at = 59;
  struct Case {
    std::string secret, code;
    bool ok;
  } cases[] = {
      {secret, "287082", true},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082", true},
      {"  " + secret + "\t\n", "287082", true},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ=", "287082", false},
      {"GEZDGNBVGY3TQOJQ====", "287082", false},
      {"GEZD GNBV", "287082", false},
      {"", "287082", false},
      {"   ", "287082", false},
      {secret, "28708", false},
      {secret, "2870820", false},
      {secret, " 287082", false},
      {secret, "", false},
  };
  // Blanks are tolerated only around the secret; the code must be exactly six characters, with no
  // trimming.
  for (const auto& c : cases) EXPECT_EQ(VerifyTOTP(c.secret, c.code, at), c.ok) << c.secret << " / " << c.code;
}

TEST(TOTP, LeadingZerosAndNewSecret) {
  // 89005924 of RFC 6238 keeps its zeros in the six-digit form.
  auto key = internal::decodeSecret("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(key);
  EXPECT_EQ(internal::hotp(*key, 1234567890 / 30), "005924");
  auto s = NewTOTPSecret();
  ASSERT_TRUE(s);
  // 20 bytes are 160 bits, which at 5 bits per character fill 32 characters exactly, so no padding
  // arises.
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto k = internal::decodeSecret(*s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 20u);
  // Round trip: a fresh secret must decode to the same key VerifyTOTP uses for that time.
  EXPECT_TRUE(VerifyTOTP(*s, internal::hotp(*k, 1700000000 / 30), 1700000000));
}

}  // namespace
}  // namespace tavmir::authn
