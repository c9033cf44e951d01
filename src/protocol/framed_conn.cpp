/*
 * Packs typed payloads into length-prefixed frames and reads them back from a byte stream.
 * Conn::Write sends header and payload under one mutex, while Conn::Read pulls both through fill
 * and its read buffer, which has no lock and so allows only one reading thread. The length limit
 * is checked in the header functions, so sending and receiving share one rule. The application and
 * session-tag helpers work on payload bytes alone and touch no connection.
 */
#include "protocol/framed_conn.h"

#include <cstring>

#include "base/bytes.h"

namespace tavmir::protocol {

Status EncodeFrameHeader(MsgType type, size_t length, uint8_t out[FrameHeaderSize]) {
  if (length > MaxFrameSize) return MakeError(std::string(ErrFrameTooLarge));
  out[0] = type;
  base::PutU32(out + 1, static_cast<uint32_t>(length));
  return {};
}

Result<std::pair<MsgType, uint32_t>> DecodeFrameHeader(const uint8_t in[FrameHeaderSize]) {
  uint32_t length = base::GetU32(in + 1);
  if (length > MaxFrameSize) return MakeError(std::string(ErrFrameTooLarge));
  return std::pair<MsgType, uint32_t>{in[0], length};
}

Result<Bytes> EncodeFrame(MsgType type, ByteView payload) {
  Bytes out(FrameHeaderSize + payload.size());
  if (auto st = EncodeFrameHeader(type, payload.size(), out.data()); !st) return tl::unexpected(st.error());
  if (!payload.empty()) std::memcpy(out.data() + FrameHeaderSize, payload.data(), payload.size());
  return out;
}

Conn::Conn(std::unique_ptr<base::Stream> stream)
    : stream_(std::move(stream)), buf_(new uint8_t[ReadBufferSize]) {}

// Copies exactly n bytes to dst or returns the stream's error, in which case dst may be partly
// written. Buffered bytes go first, because they precede whatever the stream delivers next.
Status Conn::fill(uint8_t* dst, size_t n) {
  while (n > 0) {
    size_t avail = bufEnd_ - bufStart_;
    if (avail > 0) {
      size_t take = avail < n ? avail : n;
      std::memcpy(dst, buf_.get() + bufStart_, take);
      bufStart_ += take;
      dst += take;
      n -= take;
      continue;
    }
    // Large remainders go straight into the destination; small ones refill
    // the buffer so that headers and control frames cost no extra calls.
    if (n >= ReadBufferSize) {
      auto r = stream_->Read(dst, n);
      if (!r) return tl::unexpected(r.error());
      dst += *r;
      n -= *r;
      continue;
    }
    // Both offsets are reset before the read, so a failed read leaves an empty buffer instead of
    // stale bytes.
    bufStart_ = bufEnd_ = 0;
    auto r = stream_->Read(buf_.get(), ReadBufferSize);
    if (!r) return tl::unexpected(r.error());
    bufEnd_ = *r;
  }
  return {};
}

Result<Frame> Conn::Read() {
  uint8_t hdr[FrameHeaderSize];
  if (auto st = fill(hdr, FrameHeaderSize); !st) return tl::unexpected(st.error());
  auto h = DecodeFrameHeader(hdr);
  if (!h) return tl::unexpected(h.error());
  Frame f;
  f.type = h->first;
  // The length has already passed the limit in DecodeFrameHeader, so a peer's header cannot ask
  // for a larger allocation than MaxFrameSize.
  f.payload.resize(h->second);
  if (h->second > 0) {
    if (auto st = fill(f.payload.data(), h->second); !st) {
      // The header promised a payload, so the stream ending here means a cut frame. An end met
      // while reading the header stays a plain EOF.
      if (st.error().message() == kEOF) return MakeError(std::string(kUnexpectedEOF));
      return tl::unexpected(st.error());
    }
  }
  return f;
}

Status Conn::Write(MsgType type, ByteView payload) {
  uint8_t hdr[FrameHeaderSize];
  // The header is built before the lock is taken, so an oversized payload is refused with nothing
  // written.
  if (auto st = EncodeFrameHeader(type, payload.size(), hdr); !st) return st;
  std::lock_guard lock(writeMu_);
  // Small frames go out in one write; large payloads are not copied.
  if (payload.size() <= 4096) {
    uint8_t buf[FrameHeaderSize + 4096];
    std::memcpy(buf, hdr, FrameHeaderSize);
    if (!payload.empty()) std::memcpy(buf + FrameHeaderSize, payload.data(), payload.size());
    return stream_->Write(ByteView(buf, FrameHeaderSize + payload.size()));
  }
  if (auto st = stream_->Write(ByteView(hdr, FrameHeaderSize)); !st) return st;
  return stream_->Write(payload);
}

Status Conn::WriteApp(AppType appType, ByteView body) { return Write(MsgData, EncodeApp(appType, body)); }

Bytes EncodeApp(AppType appType, ByteView body) {
  Bytes out;
  out.reserve(1 + body.size());
  out.push_back(appType);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::pair<AppType, ByteView>> DecodeApp(ByteView frame) {
  if (frame.empty()) return MakeError(std::string(ErrEmptyAppFrame));
  return std::pair<AppType, ByteView>{frame[0], frame.subspan(1)};
}

Bytes EncodeSessionData(std::string_view tag, ByteView frame) {
  Bytes out;
  // The tag length must fit in one byte: a 300-byte tag is cut to its first 255 bytes.
  size_t l = tag.size() > 255 ? 255 : tag.size();
  out.reserve(1 + l + frame.size());
  out.push_back(static_cast<uint8_t>(l));
  out.insert(out.end(), tag.begin(), tag.begin() + static_cast<ptrdiff_t>(l));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Result<SessionData> DecodeSessionData(ByteView payload) {
  if (payload.empty()) return MakeError(std::string(ErrMalformedTag));
  size_t l = payload[0];
  // With first byte 5, at least 6 bytes are needed. A lone 0 byte is valid and gives an empty tag
  // and an empty frame.
  if (payload.size() < 1 + l) return MakeError(std::string(ErrMalformedTag));
  SessionData d;
  d.tag.assign(reinterpret_cast<const char*>(payload.data() + 1), l);
  // The tag is a copy, but the frame is a view, so the payload must outlive it.
  d.frame = payload.subspan(1 + l);
  return d;
}

}  // namespace tavmir::protocol
