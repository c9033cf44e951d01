// Private to the authn module and its tests: the building blocks under
// authn.h, exposed for the RFC 4226 / 6238 / 8018 vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::authn::internal {

// pbkdf2 is PBKDF2-HMAC-SHA-256 (RFC 8018). iterations must be > 0.
[[nodiscard]] Result<Bytes> pbkdf2(std::string_view password, ByteView salt, int iterations, size_t length);

// hashPassword builds the hash string of password for a given salt and
// iteration count (HashPassword draws the salt).
[[nodiscard]] Result<std::string> hashPassword(std::string_view password, ByteView salt, int iterations);

// hotp is RFC 4226 with HMAC-SHA-1, six digits, leading zeros kept.
std::string hotp(ByteView key, uint64_t counter);

// decodeSecret trims white space, upper-cases and decodes unpadded base32.
[[nodiscard]] Result<Bytes> decodeSecret(std::string_view secret);

}  // namespace tavmir::authn::internal
