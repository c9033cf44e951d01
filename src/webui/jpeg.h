// JPEG compression of screen frames for the Motion-JPEG stream.
//
// JpegEncoder turns an RGBA frame into a baseline JPEG (YCbCr, 4:2:0
// chroma subsampling) through TurboJPEG. It keeps its compressor and output
// buffer between frames. Owned by one stream worker and used by one thread
// at a time.
//
// Errors: "webui: bad frame" (no pixels, or a stride or buffer too small for
// the size), "webui: jpeg: <TurboJPEG's text>".
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "desktop/frame.h"

namespace tavmir::webui {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encode compresses frame at quality (clamped to 1..100).
  [[nodiscard]] Result<Bytes> Encode(const desktop::Frame& frame, int quality);

 private:
  void* handle_ = nullptr;       // tjhandle
  unsigned char* buf_ = nullptr;  // output buffer, tjBufSize bytes for the last size
  unsigned long bufSize_ = 0;
  int bufW_ = 0, bufH_ = 0;
};

// encodeJPEG is a one-shot JpegEncoder::Encode.
[[nodiscard]] Result<Bytes> encodeJPEG(const desktop::Frame& frame, int quality);

}  // namespace tavmir::webui
