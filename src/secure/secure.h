// End-to-end encryption between viewer and host.
//
// The viewer (initiator) and the host (responder) run an ephemeral X25519
// exchange in the first two application frames; the host signs the exchange
// with its long-term Ed25519 identity key; both ends derive one AES-256-GCM
// key per direction and, on request, a third key for media on the direct UDP
// path. Every function here is safe to call from any thread; Session and
// MediaCipher objects are not (see their comments).
//
// Key derivation (HKDF-SHA-256, RFC 5869, salt = SaltLabel for all three):
//
//   shared = X25519(own private, peer public)        (all-zero result refused)
//   kI     = HKDF(shared, info = InitiatorInfoLabel) viewer -> host
//   kR     = HKDF(shared, info = ResponderInfoLabel) host -> viewer
//   media  = HKDF(shared, info = MediaInfoLabel)     host -> viewer, UDP
//
// Nonce of every GCM operation: 4 zero bytes, then the 64-bit frame counter
// (Session) or packet sequence number (MediaCipher), big-endian.
//
// Sealed application frame (payload of MsgData):
//
//   +------+---------------------------------------+-----------+
//   | 200  | GCM ciphertext of (AppType ‖ body)    | tag (16)  |
//   +------+---------------------------------------+-----------+
//     1 B    1 + len(body)                                      = len(body) + 18
//   no associated data; the counter is implicit (frames must arrive in order).
//
// Media packet body:
//
//   +-----------------+------------------------------------+-----------+
//   | seq (8, BE)     | GCM ciphertext of (AppType ‖ body) | tag (16)  |
//   +-----------------+------------------------------------+-----------+
//   the 8 sequence bytes are the associated data         = len(body) + 25
//
// Handshake transcript signed by the host (115 bytes):
//
//   PeerAuthLabel (19) ‖ host identity public (32) ‖ host ephemeral
//   public (32) ‖ viewer ephemeral public (32)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/types.h"

namespace tavmir::secure {

// Labels that separate the uses of the shared secret. Every implementation
// of this protocol compiles in the same ASCII texts.
inline constexpr std::string_view SaltLabel = "tavmir/salt/v1";
inline constexpr std::string_view InitiatorInfoLabel = "tavmir/viewer-to-host/aes-gcm1";
inline constexpr std::string_view ResponderInfoLabel = "tavmir/host-to-viewer/aes-gcm1";
inline constexpr std::string_view MediaInfoLabel = "tavmir/media/aesgcm";
inline constexpr std::string_view PeerAuthLabel = "tavmir/peer-auth/v1";

inline constexpr size_t KeySize = 32;              // X25519 keys, AES-256 keys, Ed25519 public keys
inline constexpr size_t IdentityPrivateSize = 64;  // Ed25519 seed ‖ public key
inline constexpr size_t SignatureSize = 64;
inline constexpr size_t SealOverhead = 18;        // marker + AppType + tag
inline constexpr size_t MediaOverhead = 25;       // seq + AppType + tag
inline constexpr uint64_t MediaReplayWindow = 2048;

// Error texts.
inline constexpr std::string_view ErrNotEncrypted = "secure: frame is not an encrypted payload";
inline constexpr std::string_view ErrAuthFailed = "secure: message authentication failed";
inline constexpr std::string_view ErrShortMedia = "secure: short media frame";
inline constexpr std::string_view ErrReplayWindow = "secure: media frame outside replay window";
inline constexpr std::string_view ErrPeerKey = "secure: invalid peer public key";
inline constexpr std::string_view ErrLowOrder = "secure: low-order peer public key";
inline constexpr std::string_view ErrPrivateKey = "secure: invalid private key";
inline constexpr std::string_view ErrMediaKey = "secure: invalid media key";
inline constexpr std::string_view ErrIdentityKey = "secure: invalid identity private key";
inline constexpr std::string_view ErrIdentitySeed = "secure: invalid identity seed";
inline constexpr std::string_view ErrRandom = "secure: random source failed";
inline constexpr std::string_view ErrCrypto = "secure: crypto library failure";

// An X25519 key pair; privateKey is secret and never logged.
struct KeyPair {
  Bytes privateKey;  // 32 bytes
  Bytes publicKey;   // 32 bytes
};

// GenerateEphemeral makes a fresh X25519 pair from the operating system's
// random source. Fails only with ErrRandom / ErrCrypto.
[[nodiscard]] Result<KeyPair> GenerateEphemeral();

// A decrypted application message.
struct Message {
  protocol::AppType type = 0;
  Bytes body;
};

// Session is the pair of AES-256-GCM ciphers of one viewer session, one per
// direction, with implicit frame counters.
//
// Owned by the agent session (host) or the viewer session. It has no lock:
// Seal must be called inside the sender's own critical section that also
// writes the frame, so frames leave in counter order; Open only on the one
// thread that reads the connection. Seal and Open may run concurrently with
// each other (they share no state). The cipher contexts are created once and
// reused for every frame.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Seal encrypts one application message under the next send counter and
  // returns the sealed frame (len(body) + 18 bytes). Never fails.
  Bytes Seal(protocol::AppType type, ByteView body);
  // SealTo appends the sealed frame to out (saves a copy when the caller
  // builds a frame header in front).
  void SealTo(Bytes& out, protocol::AppType type, ByteView body);

  // Open decrypts a frame under the receive counter. Errors:
  //   ErrNotEncrypted   empty frame or first byte not SealedMarker
  //   ErrAuthFailed     tampered, lost, reordered, replayed or foreign frame;
  //                     the counter does not move, so the next frame in
  //                     order still opens
  //   protocol::ErrEmptyAppFrame  authenticated but empty plaintext (the
  //                     counter has moved)
  [[nodiscard]] Result<Message> Open(ByteView frame);
  // OpenInto is Open writing the body into a caller-kept buffer (its
  // capacity is reused); body is emptied on failure.
  [[nodiscard]] Result<protocol::AppType> OpenInto(ByteView frame, Bytes& body);

  // DeriveMediaKey returns the 32-byte key of the direct-path media cipher;
  // both ends derive the same key. Secret.
  Bytes DeriveMediaKey() const;

  uint64_t SendCounter() const;  // frames sealed so far
  uint64_t RecvCounter() const;  // frames opened so far

 private:
  friend Result<Session> Derive(ByteView, ByteView, bool);
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Derive computes the shared secret with the peer's ephemeral public key and
// builds the session. initiator is true on the viewer. Errors: ErrPeerKey
// (not 32 bytes), ErrLowOrder (all-zero shared secret), ErrPrivateKey (not
// 32 bytes), ErrCrypto.
[[nodiscard]] Result<Session> Derive(ByteView privateKey, ByteView peerPublic, bool initiator);

// A decrypted media packet.
struct MediaMessage {
  protocol::AppType type = 0;
  Bytes body;
  uint64_t seq = 0;
};

// MediaCipher protects media packets on the direct UDP path, where loss and
// reordering are normal: the sequence number travels in clear (and is
// authenticated), and packets up to MediaReplayWindow behind the newest
// accepted one are still accepted, in any order and repeatedly.
//
// Seal runs under the media sender's lock; Open only on the media receive
// thread. Seal and Open may run concurrently with each other.
class MediaCipher {
 public:
  MediaCipher(MediaCipher&&) noexcept;
  MediaCipher& operator=(MediaCipher&&) noexcept;
  ~MediaCipher();

  // Seal returns the packet body (len(body) + 25 bytes). The caller gives a
  // sequence number that grows by one per packet. Never fails.
  Bytes Seal(uint64_t seq, protocol::AppType type, ByteView body);

  // Open authenticates and decrypts a packet. Errors: ErrShortMedia (under
  // 8 bytes), ErrReplayWindow (more than MediaReplayWindow behind the newest
  // accepted packet), ErrAuthFailed, protocol::ErrEmptyAppFrame. Only a
  // packet that authenticates and is not empty moves the newest sequence.
  [[nodiscard]] Result<MediaMessage> Open(ByteView packet);

  uint64_t HighSeq() const;  // newest accepted sequence number
  bool HaveSeq() const;      // whether any packet was accepted yet

 private:
  friend Result<MediaCipher> NewMediaCipher(ByteView);
  struct Impl;
  explicit MediaCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// NewMediaCipher builds the cipher from the 32-byte media key. Errors:
// ErrMediaKey (wrong length), ErrCrypto.
[[nodiscard]] Result<MediaCipher> NewMediaCipher(ByteView key);

// --- host identity (Ed25519) ---

// An Ed25519 identity. privateKey is the 64-byte form (32-byte seed followed
// by the 32-byte public key) and is secret.
struct Identity {
  Bytes privateKey;  // 64 bytes
  Bytes publicKey;   // 32 bytes
};

// NewIdentityKey makes a new identity from the random source (the host's
// identity store calls it once, on first start). Errors: ErrRandom, ErrCrypto.
[[nodiscard]] Result<Identity> NewIdentityKey();
// IdentityFromSeed rebuilds the identity of a 32-byte seed. Errors:
// ErrIdentitySeed (wrong length), ErrCrypto.
[[nodiscard]] Result<Identity> IdentityFromSeed(ByteView seed);

// SignHandshake signs the transcript PeerAuthLabel ‖ identity public ‖
// ownEphemeral ‖ peerEphemeral with the 64-byte identity key; the public key
// in the transcript is the key's last 32 bytes. Errors: ErrIdentityKey (not
// 64 bytes, or its public half does not belong to its seed), ErrPeerKey (an
// ephemeral key not 32 bytes), ErrCrypto.
[[nodiscard]] Result<Bytes> SignHandshake(ByteView identityPrivate, ByteView ownEphemeral, ByteView peerEphemeral);

// VerifyHandshake checks the host's signature over identity ‖ ephemeral ‖
// peerEphemeral (ephemeral being the host's key). False when the identity key
// is not 32 bytes, a key or the signature has the wrong length, or the
// signature does not verify.
bool VerifyHandshake(ByteView identityPublic, ByteView ephemeral, ByteView peerEphemeral, ByteView signature);

// IdentityFingerprint is SHA-256 of the identity public key as 64 lowercase
// hexadecimal digits; viewers pin it.
std::string IdentityFingerprint(ByteView identityPublic);

}  // namespace tavmir::secure
