/*
 * Hashes and checks passwords with PBKDF2, and makes and checks time-based one-time codes, with
 * OpenSSL doing the cryptography. HashPassword draws a salt and lets internal::hashPassword build
 * the stored string; VerifyPassword splits that string, derives a key again from its salt and
 * count, and compares the two. VerifyTOTP decodes the secret and compares the code with hotp at up
 * to three neighbouring counters. No state is kept between calls.
 */
#include "authn/authn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "authn/internal.h"
#include "base/encoding.h"
#include "base/format.h"

namespace tavmir::authn {

namespace {

constexpr size_t saltSize = 16;
constexpr size_t keySize = 32;
constexpr size_t secretSize = 20;
constexpr int64_t step = 30;

// Keeps empty fields, so a trailing '$' yields a sixth field and VerifyPassword rejects the string
// by its field count.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// parseIterations accepts plain decimal digits (no sign, no blanks) for a
// value in 1..INT_MAX.
bool parseIterations(std::string_view s, int& out) {
  // Ten digits are enough for INT_MAX (2147483647), and the cap keeps v from overflowing int64_t
  // before the range check.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about to
// be freed. The size stays unchanged.
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

namespace internal {

Result<Bytes> pbkdf2(std::string_view password, ByteView salt, int iterations, size_t length) {
  if (iterations <= 0 || length > INT_MAX) return MakeError(std::string(ErrCrypto));
  Bytes out(length);
  // Gives OpenSSL a valid pointer to go with a zero length when the salt is empty.
  static const uint8_t empty = 0;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        out.data()) != 1) {
    return MakeError(std::string(ErrCrypto));
  }
  return out;
}

Result<std::string> hashPassword(std::string_view password, ByteView salt, int iterations) {
  auto key = pbkdf2(password, salt, iterations, keySize);
  if (!key) return tl::unexpected(key.error());
  std::string s = base::Sprintf("pbkdf2$sha256$%d$%s$%s", iterations, base::Base64RawEncode(salt).c_str(),
                                base::Base64RawEncode(*key).c_str());
  wipe(*key);
  return s;
}

std::string hotp(ByteView key, uint64_t counter) {
  uint8_t msg[8];
  base::PutU64(msg, counter);
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const uint8_t empty = 0;
  if (HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), msg, sizeof msg, h, &n) ==
          nullptr ||
      n != 20) {
    return "";  // never equal to a six-digit code
  }
  // The low four bits of the last byte pick an offset of 0..15, so the four bytes read from there
  // end at index 18 at most, inside the 20-byte digest.
  unsigned o = h[n - 1] & 0x0f;
  // Masking the top bit leaves a 31-bit value, so signedness cannot affect the remainder.
  uint32_t v = (uint32_t{h[o]} & 0x7f) << 24 | uint32_t{h[o + 1]} << 16 | uint32_t{h[o + 2]} << 8 | h[o + 3];
  OPENSSL_cleanse(h, sizeof h);
  return base::Sprintf("%06u", static_cast<unsigned>(v % 1000000));
}

Result<Bytes> decodeSecret(std::string_view secret) {
  while (!secret.empty() && isSpace(secret.front())) secret.remove_prefix(1);
  while (!secret.empty() && isSpace(secret.back())) secret.remove_suffix(1);
  std::string up(secret);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto key = base::Base32Decode(up);
  // The upper-cased copy holds the secret as well, so it is wiped whether or not decoding worked.
  OPENSSL_cleanse(up.data(), up.size());
  return key;
}

}  // namespace internal

Result<std::string> HashPassword(std::string_view password) {
  uint8_t salt[saltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) return MakeError(std::string(ErrRandom));
  return internal::hashPassword(password, ByteView(salt, sizeof salt), DefaultIterations);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto f = split(stored, '$');
  if (f.size() != 5 || f[0] != "pbkdf2" || f[1] != "sha256") return false;
  int iterations = 0;
  if (!parseIterations(f[2], iterations)) return false;
  auto salt = base::Base64RawDecode(f[3]);
  auto want = base::Base64RawDecode(f[4]);
  // An empty key must be refused here: comparing zero bytes reports equality, which would let any
  // password match.
  if (!salt || !want || want->empty()) return false;
  // The derived length follows the stored key, not keySize.
  auto got = internal::pbkdf2(password, *salt, iterations, want->size());
  if (!got) return false;
  bool ok = CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
  wipe(*got);
  wipe(*want);
  return ok;
}

Result<std::string> NewTOTPSecret() {
  uint8_t raw[secretSize];
  if (RAND_bytes(raw, sizeof raw) != 1) return MakeError(std::string(ErrRandom));
  std::string s = base::Base32Encode(ByteView(raw, sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return s;
}

bool VerifyTOTP(std::string_view secret, std::string_view code, int64_t unixSeconds) {
  auto key = internal::decodeSecret(secret);
  // An empty key would make codes anyone can compute.
  if (!key || key->empty()) return false;
  // The comparison below reads exactly six bytes of code, so the length has to be settled first.
  if (code.size() != 6) {
    wipe(*key);
    return false;
  }
  // Floor division, so that times before 1970 give negative counters.
  int64_t counter = unixSeconds / step - (unixSeconds % step < 0 ? 1 : 0);
  bool match = false;
  // At time 59 the counter is 59 / 30 = 1, so counters 0, 1 and 2 are tried.
  for (int64_t off = -1; off <= 1; off++) {
    int64_t c = counter + off;
    if (c < 0) continue;
    // hotp returns an empty string on failure, hence the size test before six bytes are compared.
    std::string want = internal::hotp(*key, static_cast<uint64_t>(c));
    // Every step is computed and compared, match or not.
    bool eq = want.size() == 6 && CRYPTO_memcmp(want.data(), code.data(), 6) == 0;
    match = match || eq;
  }
  wipe(*key);
  return match;
}

bool VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t) {
  // Rounds down, not toward zero: half a second before 1970 becomes -1, in line with the floor
  // division in the other overload.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return VerifyTOTP(secret, code, static_cast<int64_t>(secs));
}

}  // namespace tavmir::authn
