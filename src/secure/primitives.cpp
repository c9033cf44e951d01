// OpenSSL calls behind the primitives of primitives.h and the identity and
// handshake functions of secure.h.
#include "secure/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "base/encoding.h"
#include "secure/secure.h"

namespace tavmir::secure {

namespace {

// The three deleters tie OpenSSL objects to unique_ptr, so each early error return below frees
// whatever was created before it.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// Works for X25519 and Ed25519 keys alike. n goes in as the room in pub and comes back as the
// length written, so a key of another size is an error rather than a short result.
Result<Bytes> rawPublic(EVP_PKEY* k) {
  Bytes pub(KeySize);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != KeySize) return MakeError(std::string(ErrCrypto));
  return pub;
}

}  // namespace

namespace internal {

// HKDF (RFC 5869) over SHA-256. Returns exactly length bytes: for length 42 the loop runs twice,
// collects 64 bytes and the resize keeps the first 42. A length of 0 skips the loop and gives an
// empty result.
Result<Bytes> HKDF(ByteView input, ByteView salt, ByteView info, size_t length) {
  constexpr size_t hashLen = 32;
  // The block counter is one byte, so 255 blocks of 32 bytes (8160) is the limit. At exactly 8160
  // the last round uses i = 255, and the wrap to 0 comes only as the loop ends.
  if (length > 255 * hashLen) return MakeError(std::string(ErrCrypto));
  // Extract: PRK = HMAC(salt, input). An empty salt acts as 32 zero bytes,
  // which HMAC's zero padding of short keys gives by itself.
  uint8_t prk[hashLen];
  unsigned int prkLen = 0;
  static const uint8_t empty = 0;
  // An empty view may have a null data pointer, so a real byte stands in for it; the length stays
  // 0 and the byte is never read.
  if (HMAC(EVP_sha256(), salt.empty() ? &empty : salt.data(), static_cast<int>(salt.size()),
           input.empty() ? &empty : input.data(), input.size(), prk, &prkLen) == nullptr) {
    return MakeError(std::string(ErrCrypto));
  }
  // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
  Bytes out;
  // Whole blocks are appended, which can overshoot length by up to 31 bytes. The extra room keeps
  // the vector from reallocating and leaving key material behind in freed memory.
  out.reserve(length + hashLen);
  Bytes block;
  uint8_t t[hashLen];
  unsigned int tLen = 0;
  for (uint8_t i = 1; out.size() < length; i++) {
    // tLen is 0 in the first round, so T(0) is empty and the uninitialised t is not read.
    block.assign(t, t + tLen);
    base::Append(block, info);
    block.push_back(i);
    if (HMAC(EVP_sha256(), prk, hashLen, block.data(), block.size(), t, &tLen) == nullptr) {
      OPENSSL_cleanse(prk, sizeof prk);
      return MakeError(std::string(ErrCrypto));
    }
    out.insert(out.end(), t, t + tLen);
  }
  out.resize(length);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  if (!block.empty()) OPENSSL_cleanse(block.data(), block.size());
  return out;
}

// Lengths are checked first, so the error tells which key was malformed. A failure of the
// derivation itself is reported as ErrLowOrder, setup failures as ErrCrypto.
Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic) {
  if (privateKey.size() != KeySize) return MakeError(std::string(ErrPrivateKey));
  if (peerPublic.size() != KeySize) return MakeError(std::string(ErrPeerKey));
  pkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!own || !peer) return MakeError(std::string(ErrCrypto));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return MakeError(std::string(ErrCrypto));
  }
  Bytes shared(KeySize);
  size_t n = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer key) here.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != KeySize) return MakeError(std::string(ErrLowOrder));
  return shared;
}

// OpenSSL computes the public half when it loads the private key, so reading it back is enough.
Result<Bytes> X25519Public(ByteView privateKey) {
  if (privateKey.size() != KeySize) return MakeError(std::string(ErrPrivateKey));
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!k) return MakeError(std::string(ErrCrypto));
  return rawPublic(k.get());
}

// Takes the bare seed, not the longer seed ‖ public form kept in Identity::privateKey.
Result<Bytes> Ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != KeySize) return MakeError(std::string(ErrIdentitySeed));
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> md(EVP_MD_CTX_new());
  // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL refuses a named
  // digest for it.
  if (!k || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1) {
    return MakeError(std::string(ErrCrypto));
  }
  Bytes sig(SignatureSize);
  size_t n = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != SignatureSize) {
    return MakeError(std::string(ErrCrypto));
  }
  return sig;
}

// Bad sizes, an unloadable key and a wrong signature all give false; callers can't tell them
// apart.
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != KeySize || signature.size() != SignatureSize) return false;
  pkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> md(EVP_MD_CTX_new());
  if (!k || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // The comparison with 1 matters, because OpenSSL may return a negative value on error, which
  // would convert to true.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes SHA256(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  static const uint8_t empty = 0;
  EVP_Digest(data.empty() ? &empty : data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The fields carry no length prefixes, so their boundaries rest on the KeySize checks in
// SignHandshake and VerifyHandshake. Changing the order or the label invalidates signatures
// between old and new peers.
Bytes AuthTranscript(ByteView identityPublic, ByteView hostEphemeral, ByteView viewerEphemeral) {
  Bytes t;
  t.reserve(PeerAuthLabel.size() + identityPublic.size() + hostEphemeral.size() + viewerEphemeral.size());
  base::Append(t, AsBytes(PeerAuthLabel));
  base::Append(t, identityPublic);
  base::Append(t, hostEphemeral);
  base::Append(t, viewerEphemeral);
  return t;
}

}  // namespace internal

// The random bytes need no clamping here, since X25519 clamps the scalar whenever it uses it.
Result<KeyPair> GenerateEphemeral() {
  KeyPair kp;
  kp.privateKey.resize(KeySize);
  if (RAND_bytes(kp.privateKey.data(), static_cast<int>(KeySize)) != 1) return MakeError(std::string(ErrRandom));
  auto pub = internal::X25519Public(kp.privateKey);
  if (!pub) return tl::unexpected(pub.error());
  kp.publicKey = std::move(*pub);
  return kp;
}

// The same seed gives the same identity. privateKey is laid out as seed ‖ public, which
// SignHandshake splits again.
Result<Identity> IdentityFromSeed(ByteView seed) {
  if (seed.size() != KeySize) return MakeError(std::string(ErrIdentitySeed));
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return MakeError(std::string(ErrCrypto));
  auto pub = rawPublic(k.get());
  if (!pub) return tl::unexpected(pub.error());
  Identity id;
  id.privateKey.assign(seed.begin(), seed.end());
  // Must come before the move below, which empties pub.
  base::Append(id.privateKey, *pub);
  id.publicKey = std::move(*pub);
  return id;
}

Result<Identity> NewIdentityKey() {
  uint8_t seed[KeySize];
  if (RAND_bytes(seed, sizeof seed) != 1) return MakeError(std::string(ErrRandom));
  auto id = IdentityFromSeed(ByteView(seed, sizeof seed));
  // Runs whether or not the derivation succeeded; id holds its own copy of the seed.
  OPENSSL_cleanse(seed, sizeof seed);
  return id;
}

Result<Bytes> SignHandshake(ByteView identityPrivate, ByteView ownEphemeral, ByteView peerEphemeral) {
  if (identityPrivate.size() != IdentityPrivateSize) return MakeError(std::string(ErrIdentityKey));
  if (ownEphemeral.size() != KeySize || peerEphemeral.size() != KeySize) return MakeError(std::string(ErrPeerKey));
  ByteView seed = identityPrivate.first(KeySize);
  ByteView pub = identityPrivate.subspan(KeySize);
  // The transcript names the stored public half; it must be the seed's own
  // key, or the signature could never verify against it.
  auto id = IdentityFromSeed(seed);
  if (!id) return tl::unexpected(id.error());
  // On both outcomes the rebuilt private key is wiped. seed and pub remain usable afterwards
  // because they view the caller's key, not id.
  if (CRYPTO_memcmp(id->publicKey.data(), pub.data(), KeySize) != 0) {
    OPENSSL_cleanse(id->privateKey.data(), id->privateKey.size());
    return MakeError(std::string(ErrIdentityKey));
  }
  OPENSSL_cleanse(id->privateKey.data(), id->privateKey.size());
  // The signer's own ephemeral takes the host slot of the transcript, and the peer's takes the
  // viewer slot.
  return internal::Ed25519Sign(seed, internal::AuthTranscript(pub, ownEphemeral, peerEphemeral));
}

// ephemeral is the signer's and peerEphemeral the verifier's own: what was signed with (H, V) must
// be checked with (H, V), not swapped. Ed25519Verify checks the signature's length.
bool VerifyHandshake(ByteView identityPublic, ByteView ephemeral, ByteView peerEphemeral, ByteView signature) {
  if (identityPublic.size() != KeySize || ephemeral.size() != KeySize || peerEphemeral.size() != KeySize) {
    return false;
  }
  return internal::Ed25519Verify(identityPublic, internal::AuthTranscript(identityPublic, ephemeral, peerEphemeral),
                                 signature);
}

// The hex of a 32-byte hash, so 64 characters whatever the input's length, which is not checked
// here.
std::string IdentityFingerprint(ByteView identityPublic) {
  return base::HexEncode(internal::SHA256(identityPublic));
}

}  // namespace tavmir::secure
