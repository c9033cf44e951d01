// Identity store: the host's device ID, its Ed25519 signing key and the
// unattended-access credentials, kept in "identity.json" in the data folder.
//
// File format (mode 0600, folder 0700; two-space indentation, one key per
// line, keys in this order, no trailing newline):
//
//   {
//     "deviceId": "123456789",              nine digits
//     "createdAt": "2026-05-01T10:00:00.123456789+02:00",
//                                           RFC 3339, local time with offset
//                                           (Z for UTC), fraction of up to nine
//                                           digits without trailing zeros
//     "signSeed": "<64 lowercase hex>",     the 32-byte Ed25519 seed
//     "passwordHash": "pbkdf2$sha256$...",  left out when empty (= unattended off)
//     "totpSecret": "<base32>"              left out when empty (= no TOTP)
//   }
//
// Loading rules: a file that cannot be read, is not such a JSON object, has a
// createdAt that does not parse or a deviceId that is not nine characters is
// replaced by a brand-new identity (new ID, new key, no credentials). A valid
// file whose signSeed is not 64 hex digits keeps its ID, createdAt and
// credentials and gets a new key, which is saved.
//
// Called by Run once per start (relay-reading thread) and by the one-shot
// command-line actions; there is no file locking. Errors: those of the data
// folder (config_dir.h), of the random source (secure) and of writing the
// file ("open <path>: <reason>", "write <path>: <reason>"), plus
// "agent: unattended password must not be empty".
#pragma once

#include <chrono>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::agent {

inline constexpr const char* IdentityFileName = "identity.json";

// Identity is the loaded record plus the expanded private key. The private
// key, the seed and the credentials are secrets and never logged.
struct Identity {
  std::string deviceId;
  std::string createdAt;
  std::string signSeed;      // 64 lowercase hex digits
  std::string passwordHash;  // empty: unattended access off
  std::string totpSecret;    // empty: no TOTP
  Bytes privateKey;          // 64 bytes: seed ‖ public key (never written)

  ByteView PublicKey() const;
  std::string Fingerprint() const;
  bool Unattended() const { return !passwordHash.empty(); }
};

// IdentityPath is DataDir(dir)/identity.json.
[[nodiscard]] Result<std::string> IdentityPath(const std::string& dir);

// LoadOrCreateIdentity resolves and creates the data folder (0700), then
// loads the identity by the rules above, writing the file when it made a new
// identity or key.
[[nodiscard]] Result<Identity> LoadOrCreateIdentity(const std::string& dir);

// SaveIdentity writes the record in the format above (mode 0600).
[[nodiscard]] Status SaveIdentity(const std::string& path, const Identity& id);

// EncodeIdentity is the exact file content.
std::string EncodeIdentity(const Identity& id);

// EnableUnattended stores a hash of password and, when withTOTP, a new TOTP
// secret, which it returns (else an empty string, and an earlier secret is
// removed). A missing identity is created first.
[[nodiscard]] Result<std::string> EnableUnattended(const std::string& dataDir, const std::string& password,
                                                   bool withTOTP);

// DisableUnattended removes both credentials and keeps everything else.
[[nodiscard]] Status DisableUnattended(const std::string& dataDir);

// FormatRFC3339Local writes t in local time as described for createdAt.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
// ParseRFC3339 accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
// with valid field ranges.
bool ParseRFC3339(const std::string& s);

}  // namespace tavmir::agent
