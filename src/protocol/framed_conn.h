// Framed connection to the relay.
//
// Wire layout of one frame (big-endian):
//
//   +------+----------------+-------------------------+
//   | type | length (u32)   | payload (length bytes)  |
//   +------+----------------+-------------------------+
//     1 B       4 B           0 .. 16,777,216 bytes
//
// Session-tagged payload (host side of MsgData and MsgCandidates):
//
//   +---+--------------+-----------------------------+
//   | L | tag (L bytes)| application frame / JSON    |
//   +---+--------------+-----------------------------+
//
// Application frame: byte 0 is an AppType (clear form, only AppKeyOffer and
// AppKeyAuth) or SealedMarker (sealed form), then the body.
//
// Conn: owned by the relay loop (host) or the viewer session. Any number of
// threads may Write at once (the write mutex keeps frames whole); exactly one
// thread reads. Errors: "tavmir: frame too large" for a payload over the
// limit in either direction (after a refused read the stream is out of frame
// and must be closed), otherwise the stream's own errors ("EOF", ...).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net.h"
#include "protocol/types.h"

namespace tavmir::protocol {

inline constexpr size_t FrameHeaderSize = 5;
inline constexpr size_t ReadBufferSize = 65536;

// EncodeFrameHeader fills the 5-byte header; "tavmir: frame too large" when
// length exceeds MaxFrameSize.
[[nodiscard]] Status EncodeFrameHeader(MsgType type, size_t length, uint8_t out[FrameHeaderSize]);
// DecodeFrameHeader reads a 5-byte header; "tavmir: frame too large" when the
// announced length exceeds MaxFrameSize. Shared by the blocking Conn and the
// relay's asynchronous reader.
[[nodiscard]] Result<std::pair<MsgType, uint32_t>> DecodeFrameHeader(const uint8_t in[FrameHeaderSize]);
// EncodeFrame builds header + payload in one buffer.
[[nodiscard]] Result<Bytes> EncodeFrame(MsgType type, ByteView payload);

struct Frame {
  MsgType type = 0;
  Bytes payload;
};

class Conn {
 public:
  explicit Conn(std::unique_ptr<base::Stream> stream);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read returns exactly one frame; the caller owns the payload.
  [[nodiscard]] Result<Frame> Read();
  [[nodiscard]] Status Write(MsgType type, ByteView payload);
  // WriteJSON writes an already encoded record (see records.h) as one frame.
  [[nodiscard]] Status WriteJSON(MsgType type, const Bytes& json) { return Write(type, json); }
  // WriteApp writes a MsgData frame holding the clear application frame
  // appType + body (the viewer's AppKeyOffer).
  [[nodiscard]] Status WriteApp(AppType appType, ByteView body);

  void SetReadDeadline(base::Deadline t) { stream_->SetReadDeadline(t); }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  void Close() { stream_->Close(); }

 private:
  [[nodiscard]] Status fill(uint8_t* dst, size_t n);

  std::unique_ptr<base::Stream> stream_;
  std::mutex writeMu_;  // held across header and payload writes of one frame
  // Read buffer; only the reading thread touches these.
  std::unique_ptr<uint8_t[]> buf_;
  size_t bufStart_ = 0, bufEnd_ = 0;
};

// Application frames.
Bytes EncodeApp(AppType appType, ByteView body);
// DecodeApp splits an application frame; "tavmir: empty application frame"
// when it is empty. The body views into frame.
[[nodiscard]] Result<std::pair<AppType, ByteView>> DecodeApp(ByteView frame);

// Session tags.
Bytes EncodeSessionData(std::string_view tag, ByteView frame);
struct SessionData {
  std::string tag;
  ByteView frame;  // views into the payload
};
// "tavmir: malformed session tag" for an empty payload or one shorter than
// 1 + L.
[[nodiscard]] Result<SessionData> DecodeSessionData(ByteView payload);

}  // namespace tavmir::protocol
