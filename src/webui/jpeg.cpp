#include "webui/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>

namespace tavmir::webui {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buf_) tjFree(buf_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<Bytes> JpegEncoder::Encode(const desktop::Frame& f, int quality) {
  if (f.Width <= 0 || f.Height <= 0 || f.Stride < f.Width * 4 ||
      f.Pix.size() < static_cast<size_t>(f.Stride) * static_cast<size_t>(f.Height - 1) + static_cast<size_t>(f.Width) * 4) {
    return MakeError("webui: bad frame");
  }
  if (!handle_) return MakeError("webui: jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  if (f.Width != bufW_ || f.Height != bufH_) {
    if (buf_) tjFree(buf_);
    bufSize_ = tjBufSize(f.Width, f.Height, TJSAMP_420);
    buf_ = bufSize_ == static_cast<unsigned long>(-1) ? nullptr : tjAlloc(static_cast<int>(bufSize_));
    if (!buf_) {
      bufW_ = bufH_ = 0;
      return MakeError("webui: jpeg: cannot allocate the output buffer");
    }
    bufW_ = f.Width;
    bufH_ = f.Height;
  }
  auto h = static_cast<tjhandle>(handle_);
  unsigned char* out = buf_;
  unsigned long size = bufSize_;
  // The buffer holds the worst case for this size, so TurboJPEG never has to
  // grow it.
  if (tjCompress2(h, f.Pix.data(), f.Width, f.Stride, f.Height, TJPF_RGBA, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return MakeError("webui: jpeg: " + std::string(tjGetErrorStr2(h)));
  }
  return Bytes(out, out + size);
}

Result<Bytes> encodeJPEG(const desktop::Frame& frame, int quality) {
  JpegEncoder enc;
  return enc.Encode(frame, quality);
}

}  // namespace tavmir::webui
