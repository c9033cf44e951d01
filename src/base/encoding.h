// Text encodings of bytes: hex (lowercase), base64 (standard alphabet, padded
// or unpadded) and base32 (RFC 4648 alphabet, unpadded, as authenticator apps
// use). Decoders refuse malformed input with an error naming the encoding.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::base {

std::string HexEncode(ByteView b);
[[nodiscard]] Result<Bytes> HexDecode(std::string_view s);  // either case

std::string Base64Encode(ByteView b);     // padded
std::string Base64RawEncode(ByteView b);  // unpadded
// Base64Decode needs correct padding; Base64RawDecode refuses any '='.
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view s);
[[nodiscard]] Result<Bytes> Base64RawDecode(std::string_view s);

std::string Base32Encode(ByteView b);  // unpadded, upper case
// Base32Decode takes upper-case unpadded text.
[[nodiscard]] Result<Bytes> Base32Decode(std::string_view s);

}  // namespace tavmir::base
