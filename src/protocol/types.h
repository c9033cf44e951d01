// Frame types on the relay connection and end-to-end application types.
//
// MsgType is the first byte of every frame between a client (host agent or
// viewer) and the relay. AppType is the first byte of an application frame
// (the payload of MsgData), which travels end to end between viewer and host:
// clear for AppKeyOffer and AppKeyAuth only, sealed (SealedMarker followed by
// AES-256-GCM output) for everything else.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavmir::protocol {

using MsgType = uint8_t;
inline constexpr MsgType MsgHello = 1;
inline constexpr MsgType MsgRegistered = 2;
inline constexpr MsgType MsgConnect = 3;
inline constexpr MsgType MsgConnectAck = 4;
inline constexpr MsgType MsgData = 5;
inline constexpr MsgType MsgPing = 6;
inline constexpr MsgType MsgPong = 7;
inline constexpr MsgType MsgError = 8;
inline constexpr MsgType MsgClose = 9;
inline constexpr MsgType MsgPeerLeft = 10;
inline constexpr MsgType MsgCandidates = 11;

using AppType = uint8_t;
inline constexpr AppType AppKeyOffer = 0;
inline constexpr AppType AppPing = 1;
inline constexpr AppType AppPong = 2;
inline constexpr AppType AppKeyAuth = 3;
inline constexpr AppType AppFileGet = 10;
inline constexpr AppType AppFileMeta = 11;
inline constexpr AppType AppFileChunk = 12;
inline constexpr AppType AppFileEnd = 13;
inline constexpr AppType AppFailure = 14;
inline constexpr AppType AppFilePut = 20;
inline constexpr AppType AppFilePutReady = 21;
inline constexpr AppType AppFilePutDone = 22;
inline constexpr AppType AppFileList = 23;
inline constexpr AppType AppFileListResp = 24;
inline constexpr AppType AppMonitorsReq = 30;
inline constexpr AppType AppMonitors = 31;
inline constexpr AppType AppStreamStart = 32;
inline constexpr AppType AppFrame = 33;
inline constexpr AppType AppStreamEnd = 34;
inline constexpr AppType AppStreamError = 35;
inline constexpr AppType AppStreamStop = 36;
inline constexpr AppType AppStreamInfo = 37;
inline constexpr AppType AppCursor = 38;
inline constexpr AppType AppInputProbe = 40;
inline constexpr AppType AppInputSupport = 41;
inline constexpr AppType AppInputEvent = 42;
inline constexpr AppType AppClipGet = 50;
inline constexpr AppType AppClipData = 51;
inline constexpr AppType AppClipSet = 52;
inline constexpr AppType AppClipAck = 53;
inline constexpr AppType AppAudioStart = 60;
inline constexpr AppType AppAudioStop = 61;
inline constexpr AppType AppAudioFormat = 62;
inline constexpr AppType AppAudioFrame = 63;
inline constexpr AppType AppAuthRequired = 70;
inline constexpr AppType AppAuthSubmit = 71;
inline constexpr AppType AppAuthResult = 72;
inline constexpr AppType AppChat = 80;
inline constexpr AppType AppPrivacySet = 90;

// First byte of a sealed application frame; above every AppType value.
inline constexpr uint8_t SealedMarker = 200;

// Largest frame payload, inclusive.
inline constexpr uint32_t MaxFrameSize = 16 * 1024 * 1024;
// Largest AppFileChunk body.
inline constexpr size_t MaxFileChunk = 65536;
// Protocol version sent in Hello by both ends.
inline constexpr std::string_view ProtocolVersion = "0.9.0";

inline constexpr std::string_view ErrFrameTooLarge = "tavmir: frame too large";
inline constexpr std::string_view ErrEmptyAppFrame = "tavmir: empty application frame";
inline constexpr std::string_view ErrMalformedTag = "tavmir: malformed session tag";

}  // namespace tavmir::protocol
