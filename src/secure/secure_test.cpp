#include "secure/secure.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/shared_data.h"
#include "secure/primitives.h"

namespace tavmir::secure {
namespace {

using base::json::Json;
namespace proto = tavmir::protocol;

Bytes hex(std::string_view s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

std::string hexOf(ByteView b) { return base::HexEncode(b); }

Json loadVectors() {
  auto j = base::LoadSharedJson("vectors/secure.json");
  EXPECT_TRUE(j.has_value()) << "cannot read " << base::SharedPath("vectors/secure.json");
  return j ? *j : Json::object();
}

// rawSeal is a bare AES-256-GCM seal with a counter nonce, for frames that
// Seal itself never produces.
Bytes rawSeal(ByteView key, uint64_t ctr, ByteView aad, ByteView plain) {
  uint8_t nonce[12] = {};
  base::PutU64(nonce + 4, ctr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// --- published vectors of the primitives ---

TEST(Primitives, RFC5869) {
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    std::string okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = internal::HKDF(hex(c.ikm), hex(c.salt), hex(c.info), c.len);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hexOf(*okm), c.okm);
  }
}

TEST(Primitives, RFC7748) {
  // Section 5.2, first vector.
  auto out = internal::X25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                              hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(hexOf(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1, Diffie-Hellman.
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = internal::X25519Public(alice);
  auto bobPub = internal::X25519Public(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(hexOf(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = internal::X25519(alice, *bobPub);
  auto k2 = internal::X25519(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hexOf(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(Primitives, RFC8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto id = IdentityFromSeed(hex(c.seed));
    ASSERT_TRUE(id);
    EXPECT_EQ(hexOf(id->publicKey), c.pub);
    EXPECT_EQ(hexOf(id->privateKey), c.seed + c.pub);
    auto sig = internal::Ed25519Sign(hex(c.seed), hex(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hexOf(*sig), c.sig);
    EXPECT_TRUE(internal::Ed25519Verify(id->publicKey, hex(c.msg), *sig));
  }
}

// --- the system's own vectors ---

TEST(Vectors, LabelsAndHandshake) {
  Json v = loadVectors();
  const Json& l = v["labels"];
  EXPECT_EQ(l["SaltLabel"], std::string(SaltLabel));
  EXPECT_EQ(l["InitiatorInfoLabel"], std::string(InitiatorInfoLabel));
  EXPECT_EQ(l["ResponderInfoLabel"], std::string(ResponderInfoLabel));
  EXPECT_EQ(l["MediaInfoLabel"], std::string(MediaInfoLabel));
  EXPECT_EQ(l["PeerAuthLabel"], std::string(PeerAuthLabel));
  EXPECT_EQ(SaltLabel.size(), 14u);
  EXPECT_EQ(InitiatorInfoLabel.size(), 30u);
  EXPECT_EQ(ResponderInfoLabel.size(), 30u);
  EXPECT_EQ(MediaInfoLabel.size(), 19u);
  EXPECT_EQ(PeerAuthLabel.size(), 19u);

  const Json& h = v["handshake"];
  Bytes viewerPriv = hex(h["viewerEphemeralPrivate"].get<std::string>());
  Bytes hostPriv = hex(h["hostEphemeralPrivate"].get<std::string>());
  auto viewerPub = internal::X25519Public(viewerPriv);
  auto hostPub = internal::X25519Public(hostPriv);
  ASSERT_TRUE(viewerPub && hostPub);
  EXPECT_EQ(hexOf(*viewerPub), h["viewerEphemeralPublic"]);
  EXPECT_EQ(hexOf(*hostPub), h["hostEphemeralPublic"]);

  auto id = IdentityFromSeed(hex(h["hostIdentitySeed"].get<std::string>()));
  ASSERT_TRUE(id);
  EXPECT_EQ(hexOf(id->publicKey), h["hostIdentityPublic"]);
  EXPECT_EQ(IdentityFingerprint(id->publicKey), h["identityFingerprint"]);
  Bytes transcript = internal::AuthTranscript(id->publicKey, *hostPub, *viewerPub);
  EXPECT_EQ(transcript.size(), 115u);
  EXPECT_EQ(hexOf(transcript), h["transcript"]);

  auto sig = SignHandshake(id->privateKey, *hostPub, *viewerPub);
  ASSERT_TRUE(sig);
  EXPECT_EQ(hexOf(*sig), h["signature"]);
  EXPECT_TRUE(VerifyHandshake(id->publicKey, *hostPub, *viewerPub, *sig));

  auto shared = internal::X25519(viewerPriv, *hostPub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hexOf(*shared), h["sharedSecret"]);
  auto kI = internal::HKDF(*shared, AsBytes(SaltLabel), AsBytes(InitiatorInfoLabel), 32);
  auto kR = internal::HKDF(*shared, AsBytes(SaltLabel), AsBytes(ResponderInfoLabel), 32);
  ASSERT_TRUE(kI && kR);
  EXPECT_EQ(hexOf(*kI), h["viewerToHostKey"]);
  EXPECT_EQ(hexOf(*kR), h["hostToViewerKey"]);

  auto viewer = Derive(viewerPriv, *hostPub, true);
  auto host = Derive(hostPriv, *viewerPub, false);
  ASSERT_TRUE(viewer && host);
  EXPECT_EQ(hexOf(viewer->DeriveMediaKey()), h["mediaKey"]);
  EXPECT_EQ(viewer->DeriveMediaKey(), host->DeriveMediaKey());
}

TEST(Vectors, SealedFramesAndMedia) {
  Json v = loadVectors();
  const Json& h = v["handshake"];
  Bytes viewerPriv = hex(h["viewerEphemeralPrivate"].get<std::string>());
  Bytes hostPriv = hex(h["hostEphemeralPrivate"].get<std::string>());
  auto viewer = Derive(viewerPriv, hex(h["hostEphemeralPublic"].get<std::string>()), true);
  auto host = Derive(hostPriv, hex(h["viewerEphemeralPublic"].get<std::string>()), false);
  ASSERT_TRUE(viewer && host);

  for (const Json& s : v["sealed"]) {
    bool v2h = s["direction"] == "viewer-to-host";
    Session& sender = v2h ? *viewer : *host;
    Session& receiver = v2h ? *host : *viewer;
    ASSERT_EQ(sender.SendCounter(), s["counter"].get<uint64_t>());
    Bytes body = hex(s["body"].get<std::string>());
    auto type = s["appType"].get<proto::AppType>();
    Bytes frame = sender.Seal(type, body);
    EXPECT_EQ(hexOf(frame), s["frame"]);
    EXPECT_EQ(frame.size(), body.size() + SealOverhead);
    auto m = receiver.Open(frame);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, type);
    EXPECT_EQ(m->body, body);
  }

  auto mc = NewMediaCipher(hex(h["mediaKey"].get<std::string>()));
  ASSERT_TRUE(mc);
  for (const Json& p : v["media"]) {
    Bytes body = hex(p["body"].get<std::string>());
    Bytes pkt = mc->Seal(p["seq"].get<uint64_t>(), p["appType"].get<proto::AppType>(), body);
    EXPECT_EQ(hexOf(pkt), p["packet"]);
    EXPECT_EQ(pkt.size(), body.size() + MediaOverhead);
    auto m = mc->Open(pkt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->seq, p["seq"].get<uint64_t>());
    EXPECT_EQ(m->type, p["appType"].get<proto::AppType>());
    EXPECT_EQ(m->body, body);
  }
}

// --- behaviour ---

struct Pair {
  Session viewer;
  Session host;
};

Pair newPair() {
  auto a = GenerateEphemeral();
  auto b = GenerateEphemeral();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(a->publicKey.size(), 32u);
  EXPECT_NE(a->publicKey, b->publicKey);
  auto v = Derive(a->privateKey, b->publicKey, true);
  auto h = Derive(b->privateKey, a->publicKey, false);
  EXPECT_TRUE(v && h);
  return Pair{std::move(*v), std::move(*h)};
}

TEST(Session, EmptyBodyRoundTrip) {
  Pair p = newPair();
  Bytes f = p.viewer.Seal(proto::AppPing, {});
  EXPECT_EQ(f.size(), 18u);
  EXPECT_EQ(f[0], proto::SealedMarker);
  auto m = p.host.Open(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, proto::AppPing);
  EXPECT_TRUE(m->body.empty());
}

TEST(Session, DirectionsUseDifferentKeys) {
  Pair p = newPair();
  // A frame sealed by the viewer does not open on the viewer's own receive side.
  Bytes f = p.viewer.Seal(proto::AppChat, AsBytes("x"));
  auto own = p.viewer.Open(f);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), ErrAuthFailed);
  EXPECT_TRUE(p.host.Open(f));
}

TEST(Session, OutOfOrderDelivery) {
  Pair p = newPair();
  Bytes f0 = p.viewer.Seal(proto::AppChat, AsBytes("zero"));
  Bytes f1 = p.viewer.Seal(proto::AppChat, AsBytes("one"));
  Bytes f2 = p.viewer.Seal(proto::AppChat, AsBytes("two"));

  auto r1 = p.host.Open(f1);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), ErrAuthFailed);
  EXPECT_EQ(p.host.RecvCounter(), 0u);

  auto r0 = p.host.Open(f0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(AsString(r0->body), "zero");
  EXPECT_EQ(p.host.RecvCounter(), 1u);

  // Frame 2 while the receiver expects 1.
  EXPECT_FALSE(p.host.Open(f2));
  EXPECT_EQ(p.host.RecvCounter(), 1u);
  // A replay of frame 0 fails too.
  EXPECT_FALSE(p.host.Open(f0));
  ASSERT_TRUE(p.host.Open(f1));
  ASSERT_TRUE(p.host.Open(f2));
}

TEST(Session, OpenRefusals) {
  Pair p = newPair();
  Bytes good = p.viewer.Seal(proto::AppChat, AsBytes("hello"));
  Bytes tampered = good;
  tampered[5] ^= 1;
  Bytes keyAuth = {proto::AppKeyAuth, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes frame;
    std::string_view err;
  } cases[] = {
      {"empty", {}, ErrNotEncrypted},
      {"clear AppKeyAuth", keyAuth, ErrNotEncrypted},
      {"marker only", {proto::SealedMarker}, ErrAuthFailed},
      {"shorter than a tag", Bytes(10, proto::SealedMarker), ErrAuthFailed},
      {"tampered", tampered, ErrAuthFailed},
  };
  for (const auto& c : cases) {
    auto r = p.host.Open(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    EXPECT_EQ(p.host.RecvCounter(), 0u) << c.name;
  }
  EXPECT_TRUE(p.host.Open(good));
}

TEST(Session, EmptyPlaintextAdvancesCounter) {
  // Seal always puts an AppType byte in; a peer could still send an empty
  // plaintext, built here with a bare GCM under the viewer-to-host key.
  Json v = loadVectors();
  const Json& h = v["handshake"];
  auto host = Derive(hex(h["hostEphemeralPrivate"].get<std::string>()),
                     hex(h["viewerEphemeralPublic"].get<std::string>()), false);
  auto viewer = Derive(hex(h["viewerEphemeralPrivate"].get<std::string>()),
                       hex(h["hostEphemeralPublic"].get<std::string>()), true);
  ASSERT_TRUE(host && viewer);
  Bytes frame = {proto::SealedMarker};
  base::Append(frame, rawSeal(hex(h["viewerToHostKey"].get<std::string>()), 0, {}, {}));
  auto r = host->Open(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), proto::ErrEmptyAppFrame);
  EXPECT_EQ(host->RecvCounter(), 1u);
  // The viewer's own counter 0 is now behind the host's.
  EXPECT_FALSE(host->Open(viewer->Seal(proto::AppPing, {})));
  EXPECT_TRUE(host->Open(viewer->Seal(proto::AppPing, {})));
}

TEST(Media, EmptyPlaintextKeepsWindow) {
  Bytes key(32, 0x42);
  auto rx = NewMediaCipher(key);
  ASSERT_TRUE(rx);
  Bytes pkt(8);
  base::PutU64(pkt.data(), 9000);
  base::Append(pkt, rawSeal(key, 9000, pkt, {}));
  auto r = rx->Open(pkt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), proto::ErrEmptyAppFrame);
  EXPECT_FALSE(rx->HaveSeq());
}

TEST(Session, SealToAppends) {
  Pair p = newPair();
  Bytes out = {9, 9};
  p.host.SealTo(out, proto::AppMonitors, AsBytes("[]"));
  ASSERT_EQ(out.size(), 2 + 2 + SealOverhead);
  auto m = p.viewer.Open(ByteView(out).subspan(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(AsString(m->body), "[]");
}

TEST(Derive, Refusals) {
  auto kp = GenerateEphemeral();
  ASSERT_TRUE(kp);
  Bytes zero(32, 0);
  // u = 1 and u = 0 are points of small order: the shared secret is zero.
  Bytes one(32, 0);
  one[0] = 1;
  struct Case {
    const char* name;
    Bytes priv, peer;
    std::string_view err;
  } cases[] = {
      {"short peer key", kp->privateKey, Bytes(31, 7), ErrPeerKey},
      {"long peer key", kp->privateKey, Bytes(33, 7), ErrPeerKey},
      {"zero peer key", kp->privateKey, zero, ErrLowOrder},
      {"order-one point", kp->privateKey, one, ErrLowOrder},
      {"short private key", Bytes(31, 1), kp->publicKey, ErrPrivateKey},
  };
  for (const auto& c : cases) {
    auto s = Derive(c.priv, c.peer, true);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.err) << c.name;
  }
}

TEST(Handshake, SignAndVerify) {
  auto id = NewIdentityKey();
  auto a = GenerateEphemeral();
  auto b = GenerateEphemeral();
  ASSERT_TRUE(id && a && b);
  ASSERT_EQ(id->privateKey.size(), 64u);
  EXPECT_EQ(Bytes(id->privateKey.begin() + 32, id->privateKey.end()), id->publicKey);
  auto sig = SignHandshake(id->privateKey, b->publicKey, a->publicKey);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(VerifyHandshake(id->publicKey, b->publicKey, a->publicKey, *sig));

  Bytes badSig = *sig;
  badSig[10] ^= 0x40;
  auto other = NewIdentityKey();
  ASSERT_TRUE(other);
  Bytes shortId(id->publicKey.begin(), id->publicKey.end() - 1);
  struct Case {
    const char* name;
    Bytes idPub, eph, peer, sig;
  } cases[] = {
      {"31-byte identity key", shortId, b->publicKey, a->publicKey, *sig},
      {"swapped ephemeral keys", id->publicKey, a->publicKey, b->publicKey, *sig},
      {"other identity", other->publicKey, b->publicKey, a->publicKey, *sig},
      {"altered signature", id->publicKey, b->publicKey, a->publicKey, badSig},
      {"short signature", id->publicKey, b->publicKey, a->publicKey, Bytes(sig->begin(), sig->end() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyHandshake(c.idPub, c.eph, c.peer, c.sig)) << c.name;
}

TEST(Handshake, SignRefusesMalformedKeys) {
  auto id = NewIdentityKey();
  auto a = GenerateEphemeral();
  ASSERT_TRUE(id && a);
  Bytes mismatched = id->privateKey;
  mismatched[40] ^= 1;  // public half no longer belongs to the seed
  struct Case {
    const char* name;
    Bytes key, eph;
    std::string_view err;
  } cases[] = {
      {"seed only", Bytes(id->privateKey.begin(), id->privateKey.begin() + 32), a->publicKey, ErrIdentityKey},
      {"foreign public half", mismatched, a->publicKey, ErrIdentityKey},
      {"short ephemeral", id->privateKey, Bytes(31, 1), ErrPeerKey},
  };
  for (const auto& c : cases) {
    auto s = SignHandshake(c.key, c.eph, a->publicKey);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.err) << c.name;
  }
  EXPECT_EQ(IdentityFromSeed(Bytes(31, 0)).error().message(), ErrIdentitySeed);
}

TEST(Handshake, FullExchangeThroughSessions) {
  auto id = NewIdentityKey();
  auto hostEph = GenerateEphemeral();
  auto viewerEph = GenerateEphemeral();
  ASSERT_TRUE(id && hostEph && viewerEph);
  auto sig = SignHandshake(id->privateKey, hostEph->publicKey, viewerEph->publicKey);
  ASSERT_TRUE(sig);
  ASSERT_TRUE(VerifyHandshake(id->publicKey, hostEph->publicKey, viewerEph->publicKey, *sig));
  auto host = Derive(hostEph->privateKey, viewerEph->publicKey, false);
  auto viewer = Derive(viewerEph->privateKey, hostEph->publicKey, true);
  ASSERT_TRUE(host && viewer);
  for (int i = 0; i < 3; i++) {
    auto m = viewer->Open(host->Seal(proto::AppFrame, AsBytes("frame")));
    ASSERT_TRUE(m);
    auto r = host->Open(viewer->Seal(proto::AppInputEvent, AsBytes("input")));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(IdentityFingerprint(id->publicKey).size(), 64u);
}

// --- media ---

MediaCipher newMedia() {
  auto mc = NewMediaCipher(Bytes(32, 0x42));
  EXPECT_TRUE(mc);
  return std::move(*mc);
}

TEST(Media, ReplayWindow) {
  MediaCipher tx = newMedia();
  MediaCipher rx = newMedia();
  auto open = [&](uint64_t seq) { return rx.Open(tx.Seal(seq, proto::AppFrame, AsBytes("x"))); };
  ASSERT_TRUE(open(5000));
  EXPECT_EQ(rx.HighSeq(), 5000u);
  EXPECT_TRUE(open(2952));
  auto old = open(2951);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), ErrReplayWindow);
  EXPECT_TRUE(open(4000));  // older packets do not move the window
  EXPECT_EQ(rx.HighSeq(), 5000u);
  EXPECT_TRUE(open(4000));  // a repeat inside the window opens again
  ASSERT_TRUE(open(5001));
  EXPECT_EQ(rx.HighSeq(), 5001u);
  EXPECT_FALSE(open(2952));
  EXPECT_TRUE(open(2953));
}

TEST(Media, ForgedPacketDoesNotMoveWindow) {
  MediaCipher tx = newMedia();
  MediaCipher rx = newMedia();
  ASSERT_TRUE(rx.Open(tx.Seal(100, proto::AppFrame, AsBytes("a"))));
  Bytes forged = tx.Seal(1'000'000, proto::AppFrame, AsBytes("b"));
  forged.back() ^= 1;  // bad tag
  auto r = rx.Open(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ErrAuthFailed);
  EXPECT_EQ(rx.HighSeq(), 100u);
  EXPECT_TRUE(rx.Open(tx.Seal(99, proto::AppFrame, AsBytes("c"))));
  // The largest sequence number does not wrap the window check.
  EXPECT_FALSE(rx.Open(Bytes(8, 0xff)).error().Is(ErrReplayWindow));
}

TEST(Media, Refusals) {
  MediaCipher tx = newMedia();
  MediaCipher rx = newMedia();
  Bytes good = tx.Seal(7, proto::AppAudioFrame, AsBytes("pcm"));
  Bytes header = good;
  header[7] = 8;  // the sequence number is associated data
  Bytes other = NewMediaCipher(Bytes(32, 1))->Seal(7, proto::AppAudioFrame, AsBytes("pcm"));
  struct Case {
    const char* name;
    Bytes pkt;
    std::string_view err;
  } cases[] = {
      {"empty", {}, ErrShortMedia},
      {"seven bytes", Bytes(7, 0), ErrShortMedia},
      {"header only", Bytes(8, 0), ErrAuthFailed},
      {"tampered header", header, ErrAuthFailed},
      {"foreign key", other, ErrAuthFailed},
  };
  for (const auto& c : cases) {
    auto r = rx.Open(c.pkt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  EXPECT_FALSE(rx.HaveSeq());
  auto m = rx.Open(good);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 7u);
  EXPECT_EQ(m->type, proto::AppAudioFrame);
  EXPECT_EQ(AsString(m->body), "pcm");
  EXPECT_EQ(NewMediaCipher(Bytes(31, 0)).error().message(), ErrMediaKey);
}

}  // namespace
}  // namespace tavmir::secure
