// Unattended credentials: the salted password hash kept in the identity
// file and the TOTP second factor.
//
// Password hash string, five fields joined by '$':
//
//   pbkdf2 $ sha256 $ <iterations, decimal> $ <salt> $ <key>
//
//   salt and key in standard base64 without padding; new hashes use
//   100000 iterations, a 16-byte random salt (22 characters) and a 32-byte
//   PBKDF2-HMAC-SHA-256 key (43 characters).
//
// TOTP secret: 20 random bytes in unpadded RFC 4648 base32 (32 characters),
// as entered into an authenticator app; codes have 6 digits, 30-second
// steps, HMAC-SHA-1 (RFC 6238 defaults).
//
// Every function is stateless and may be called from any thread. The checks
// never say why they failed; comparisons run in constant time. Nothing here
// logs a password, a key, a secret or a code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmir::authn {

inline constexpr int DefaultIterations = 100000;
inline constexpr std::string_view ErrRandom = "authn: random source failed";
inline constexpr std::string_view ErrCrypto = "authn: crypto library failure";

// HashPassword hashes password (its exact bytes) with a fresh salt. Fails
// only when the random source fails (ErrRandom) or the library does
// (ErrCrypto).
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// VerifyPassword reports whether password matches the stored hash string.
// A malformed or empty stored string never matches.
bool VerifyPassword(std::string_view password, std::string_view stored);

// NewTOTPSecret makes a new 32-character base32 secret. Fails only with
// ErrRandom.
[[nodiscard]] Result<std::string> NewTOTPSecret();

// VerifyTOTP reports whether code is the 6-digit code of the previous,
// current or next 30-second step at the given time. Surrounding blanks and
// lower case in the secret are accepted; an undecodable or empty secret
// never matches. unixSeconds is the Unix time in whole seconds.
bool VerifyTOTP(std::string_view secret, std::string_view code, int64_t unixSeconds);
bool VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t);

}  // namespace tavmir::authn
