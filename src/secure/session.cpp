// Session and MediaCipher: AES-256-GCM with counter nonces over reusable
// OpenSSL cipher contexts (one per direction, created once per session).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "secure/primitives.h"
#include "secure/secure.h"

namespace tavmir::secure {

namespace {

// Encrypts and decrypts frames with AES-256-GCM, building each nonce from a counter or sequence
// number. Derive turns an X25519 shared secret into one key per direction, and a Session then
// counts frames on both sides, so frames must be opened in the order they were sealed. MediaCipher
// carries its sequence number in the packet instead, so packets may be lost or reordered. Both
// work through gcm, whose init must succeed before seal or open. No locks are taken, so calls that
// share a context or counter must not overlap.
constexpr size_t tagSize = 16;
constexpr size_t nonceSize = 12;
constexpr size_t seqSize = 8;

// The nonce is four zero bytes and then the 8-byte counter, so it is unique under a key only as
// long as the counter value is.
void counterNonce(uint64_t ctr, uint8_t nonce[nonceSize]) {
  std::memset(nonce, 0, 4);
  base::PutU64(nonce + 4, ctr);
}

// gcm is one AES-256-GCM key bound to a reusable cipher context. Each
// operation only re-sets the nonce, so no allocation happens per frame.
class gcm {
 public:
  gcm() = default;
  gcm(const gcm&) = delete;
  gcm& operator=(const gcm&) = delete;
  ~gcm() { EVP_CIPHER_CTX_free(ctx_); }

  // Call this once per object: it stores a new context without freeing an earlier one. After a
  // failure the destructor still frees whatever was allocated.
  bool init(ByteView key, bool encrypt) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || key.size() != KeySize) return false;
    // The cipher is set first without a key, because the nonce length can only be set on a context
    // that has its cipher. The key follows.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, nonceSize, nullptr);
    ok = ok && (encrypt ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr)
                        : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr));
    return ok == 1;
  }

  // seal writes GCM(type ‖ body) and the tag to out, which has room for
  // 1 + body.size() + 16 bytes.
  void seal(const uint8_t nonce[nonceSize], ByteView aad, uint8_t type, ByteView body, uint8_t* out) {
    int n = 0;
    // The null cipher and key keep those set by init; only the nonce is replaced, which starts a
    // new message.
    bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1;
    ok = ok && update(true, nullptr, aad);
    ok = ok && EVP_EncryptUpdate(ctx_, out, &n, &type, 1) == 1;
    ok = ok && update(true, out + 1, body);
    // GCM has no padding, so this call writes no bytes and the tag can go to the same address
    // afterwards.
    ok = ok && EVP_EncryptFinal_ex(ctx_, out + 1 + body.size(), &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tagSize, out + 1 + body.size()) == 1;
    // With a valid key and context GCM encryption cannot fail; reaching this
    // means memory corruption, and sending unauthenticated bytes is worse
    // than stopping.
    if (!ok) std::abort();
  }

  // open authenticates and decrypts sealed (ciphertext ‖ tag). It returns
  // false on any failure; otherwise plainLen is the plaintext length, type
  // its first byte (when plainLen > 0) and body the rest.
  bool open(const uint8_t nonce[nonceSize], ByteView aad, ByteView sealed, size_t& plainLen, uint8_t& type,
            Bytes& body) {
    body.clear();
    if (sealed.size() < tagSize) return false;
    // A 117-byte input gives plainLen 101, which is one type byte and 100 body bytes.
    plainLen = sealed.size() - tagSize;
    ByteView ct = sealed.first(plainLen);
    uint8_t tag[tagSize];
    std::memcpy(tag, sealed.data() + plainLen, tagSize);
    int n = 0;
    bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1;
    ok = ok && update(false, nullptr, aad);
    if (ok && plainLen > 0) {
      ok = EVP_DecryptUpdate(ctx_, &type, &n, ct.data(), 1) == 1;
      // plainLen is at least 1 here, so the subtraction cannot wrap. A lone type byte leaves body
      // empty.
      body.resize(plainLen - 1);
      ok = ok && update(false, body.data(), ct.subspan(1));
    }
    // The expected tag must be set before the final call, which does the comparison. Until that
    // succeeds, type and body hold unverified data.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tagSize, tag) == 1;
    uint8_t fin[16];
    ok = ok && EVP_DecryptFinal_ex(ctx_, fin, &n) == 1;
    if (!ok) {
      // Never hand out unauthenticated plaintext.
      if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
      body.clear();
      return false;
    }
    return true;
  }

 private:
  // update feeds data in int-sized pieces; out == nullptr feeds associated
  // data.
  bool update(bool encrypt, uint8_t* out, ByteView data) {
    size_t off = 0;
    while (off < data.size()) {
      // OpenSSL takes lengths as int, so a piece is at most 2^30 bytes: 2^30 + 5 bytes take two
      // calls, the second with 5. Empty data makes no call.
      size_t chunk = std::min<size_t>(data.size() - off, size_t{1} << 30);
      int n = 0;
      int r = encrypt ? EVP_EncryptUpdate(ctx_, out ? out + off : nullptr, &n, data.data() + off, static_cast<int>(chunk))
                      : EVP_DecryptUpdate(ctx_, out ? out + off : nullptr, &n, data.data() + off, static_cast<int>(chunk));
      if (r != 1) return false;
      off += chunk;
    }
    return true;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Every byte is ORed in with no early exit, so the running time does not show where the first
// nonzero byte is. An empty view counts as all zero.
bool allZero(ByteView b) {
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

}  // namespace

// --- Session ---

struct Session::Impl {
  gcm send;
  gcm recv;
  uint64_t sendCtr = 0;
  uint64_t recvCtr = 0;
  uint8_t master[KeySize] = {};
  ~Impl() { OPENSSL_cleanse(master, sizeof master); }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Derive(ByteView privateKey, ByteView peerPublic, bool initiator) {
  if (peerPublic.size() != KeySize) return MakeError(std::string(ErrPeerKey));
  if (privateKey.size() != KeySize) return MakeError(std::string(ErrPrivateKey));
  auto shared = internal::X25519(privateKey, peerPublic);
  if (!shared) return tl::unexpected(shared.error());
  auto cleanse = [](Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); };
  // A low-order peer key forces an all-zero secret whatever our private key is, so keys derived
  // from it would be predictable.
  if (allZero(*shared)) return MakeError(std::string(ErrLowOrder));
  auto kI = internal::HKDF(*shared, AsBytes(SaltLabel), AsBytes(InitiatorInfoLabel), KeySize);
  auto kR = internal::HKDF(*shared, AsBytes(SaltLabel), AsBytes(ResponderInfoLabel), KeySize);
  if (!kI || !kR) {
    cleanse(*shared);
    return MakeError(std::string(ErrCrypto));
  }
  auto impl = std::make_unique<Session::Impl>();
  // The initiator sends with kI and receives with kR, and the responder does the reverse. With
  // separate keys, both directions can start counting at 0 without repeating a nonce under one
  // key.
  bool ok = impl->send.init(initiator ? *kI : *kR, true) && impl->recv.init(initiator ? *kR : *kI, false);
  // The secret is kept for DeriveMediaKey, so it has to be copied before the buffer is wiped.
  std::memcpy(impl->master, shared->data(), KeySize);
  cleanse(*shared);
  cleanse(*kI);
  cleanse(*kR);
  if (!ok) return MakeError(std::string(ErrCrypto));
  return Session(std::move(impl));
}

// Appends one frame to out and leaves earlier content in place. body must not point into out,
// because the resize may move its storage.
void Session::SealTo(Bytes& out, protocol::AppType type, ByteView body) {
  uint8_t nonce[nonceSize];
  // The counter advances before sealing, so no later call can reuse this nonce.
  counterNonce(impl_->sendCtr++, nonce);
  size_t at = out.size();
  out.resize(at + SealOverhead + body.size());
  out[at] = protocol::SealedMarker;
  // After the marker come the type, the body and the tag: a 100-byte body takes 1 + 1 + 100 + 16 =
  // 118 bytes.
  impl_->send.seal(nonce, {}, type, body, out.data() + at + 1);
}

Bytes Session::Seal(protocol::AppType type, ByteView body) {
  Bytes out;
  out.reserve(SealOverhead + body.size());
  SealTo(out, type, body);
  return out;
}

// body is cleared first, so frame must not view its storage.
Result<protocol::AppType> Session::OpenInto(ByteView frame, Bytes& body) {
  body.clear();
  if (frame.empty() || frame[0] != protocol::SealedMarker) return MakeError(std::string(ErrNotEncrypted));
  uint8_t nonce[nonceSize];
  counterNonce(impl_->recvCtr, nonce);
  size_t plainLen = 0;
  uint8_t type = 0;
  // A frame that fails here leaves recvCtr unchanged, so the genuine frame with that number can
  // still be opened. A lost, repeated or reordered frame fails too, since its nonce differs.
  if (!impl_->recv.open(nonce, {}, frame.subspan(1), plainLen, type, body)) {
    return MakeError(std::string(ErrAuthFailed));
  }
  impl_->recvCtr++;
  // The empty frame was authentic and used up a sender nonce, so it is counted before being
  // refused.
  if (plainLen == 0) return MakeError(std::string(protocol::ErrEmptyAppFrame));
  return type;
}

Result<Message> Session::Open(ByteView frame) {
  Message m;
  auto t = OpenInto(frame, m.body);
  if (!t) return tl::unexpected(t.error());
  m.type = *t;
  return m;
}

// Both peers hold the same master and use the same label, so they get the same key, and repeated
// calls return it again.
Bytes Session::DeriveMediaKey() const {
  auto k = internal::HKDF(ByteView(impl_->master, KeySize), AsBytes(SaltLabel), AsBytes(MediaInfoLabel), KeySize);
  // HKDF of 32 bytes fails only on a broken crypto library.
  if (!k) std::abort();
  return std::move(*k);
}

uint64_t Session::SendCounter() const { return impl_->sendCtr; }
uint64_t Session::RecvCounter() const { return impl_->recvCtr; }

// --- MediaCipher ---

struct MediaCipher::Impl {
  gcm seal;
  gcm open;
  // Highest authenticated sequence number. It means something only once haveSeq is true, because 0
  // is also a valid number.
  uint64_t highSeq = 0;
  bool haveSeq = false;
};

MediaCipher::MediaCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaCipher::MediaCipher(MediaCipher&&) noexcept = default;
MediaCipher& MediaCipher::operator=(MediaCipher&&) noexcept = default;
MediaCipher::~MediaCipher() = default;

Result<MediaCipher> NewMediaCipher(ByteView key) {
  if (key.size() != KeySize) return MakeError(std::string(ErrMediaKey));
  auto impl = std::make_unique<MediaCipher::Impl>();
  if (!impl->seal.init(key, true) || !impl->open.init(key, false)) return MakeError(std::string(ErrCrypto));
  return MediaCipher(std::move(impl));
}

// The caller must never repeat seq under the same key, since it alone determines the nonce.
Bytes MediaCipher::Seal(uint64_t seq, protocol::AppType type, ByteView body) {
  Bytes out(MediaOverhead + body.size());
  base::PutU64(out.data(), seq);
  uint8_t nonce[nonceSize];
  counterNonce(seq, nonce);
  // The sequence number travels in clear as associated data, so changing it breaks the tag. A
  // 100-byte body takes 8 + 1 + 100 + 16 = 125 bytes.
  impl_->seal.seal(nonce, ByteView(out.data(), seqSize), type, body, out.data() + seqSize);
  return out;
}

Result<MediaMessage> MediaCipher::Open(ByteView packet) {
  if (packet.size() < seqSize) return MakeError(std::string(ErrShortMedia));
  uint64_t seq = base::GetU64(packet.data());
  // seq + window < highSeq, written so that it cannot wrap around.
  if (impl_->haveSeq && impl_->highSeq > MediaReplayWindow && seq < impl_->highSeq - MediaReplayWindow) {
    // With highSeq at MediaReplayWindow + 10, numbers 0 to 9 are refused and 10 is still accepted.
    // Old packets are dropped here before any decryption.
    return MakeError(std::string(ErrReplayWindow));
  }
  uint8_t nonce[nonceSize];
  counterNonce(seq, nonce);
  MediaMessage m;
  m.seq = seq;
  size_t plainLen = 0;
  if (!impl_->open.open(nonce, packet.first(seqSize), packet.subspan(seqSize), plainLen, m.type, m.body)) {
    return MakeError(std::string(ErrAuthFailed));
  }
  if (plainLen == 0) return MakeError(std::string(protocol::ErrEmptyAppFrame));
  // The window moves only after authentication, so a forged high number cannot push genuine
  // packets out of it. Late packets leave highSeq as it is.
  if (!impl_->haveSeq || seq > impl_->highSeq) {
    impl_->highSeq = seq;
    impl_->haveSeq = true;
  }
  return m;
}

uint64_t MediaCipher::HighSeq() const { return impl_->highSeq; }
bool MediaCipher::HaveSeq() const { return impl_->haveSeq; }

}  // namespace tavmir::secure
