// Private to the secure module and its tests: the bare primitives under
// secure.h, exposed so that the published test vectors of each algorithm
// (RFC 5869, RFC 7748, RFC 8032) can be checked directly.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::secure::internal {

// HKDF-SHA-256 (RFC 5869); length at most 255 * 32.
[[nodiscard]] Result<Bytes> HKDF(ByteView input, ByteView salt, ByteView info, size_t length);

// X25519 function of RFC 7748 (no check of the result).
[[nodiscard]] Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic);
[[nodiscard]] Result<Bytes> X25519Public(ByteView privateKey);

// Pure Ed25519 of RFC 8032 with a 32-byte seed.
[[nodiscard]] Result<Bytes> Ed25519Sign(ByteView seed, ByteView message);
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

Bytes SHA256(ByteView data);

// AuthTranscript builds PeerAuthLabel ‖ identity ‖ hostEphemeral ‖
// viewerEphemeral.
Bytes AuthTranscript(ByteView identityPublic, ByteView hostEphemeral, ByteView viewerEphemeral);

}  // namespace tavmir::secure::internal
