// JPEG compression of screen frames for the Motion-JPEG stream.
//
// JpegEncoder turns an RGBA frame into a baseline JPEG (YCbCr, 4:2:0
// chroma subsampling) through TurboJPEG. It keeps its compressors and output
// buffers between frames. Owned by one stream worker and used by one thread
// at a time.
//
// A large frame is compressed as two bands on two threads: each band is a
// JPEG of its own, cut on a row of 16-pixel blocks, and the two are joined
// into one picture whose bands are restart intervals (DRI/RST0). Blocks are
// transformed one by one and only the entropy coder's state crosses blocks,
// which a restart resets, so the joined picture decodes to exactly the
// pixels a single pass gives.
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

  // MinSplitPixels is the smallest frame (width x height) compressed as
  // two bands; below it a second thread costs more than it saves.
  static constexpr long MinSplitPixels = 640L * 480L;

 private:
  // band is one TurboJPEG compressor with its output buffer.
  struct band {
    void* handle = nullptr;        // tjhandle
    unsigned char* buf = nullptr;  // tjBufSize bytes for w x h
    unsigned long cap = 0;
    unsigned long size = 0;  // bytes of the last output
    int w = 0, h = 0;
    ~band();
    [[nodiscard]] Status compress(const uint8_t* pix, int width, int stride, int height, int quality);
  };

  band top_, bottom_;
};

// encodeJPEG is a one-shot JpegEncoder::Encode.
[[nodiscard]] Result<Bytes> encodeJPEG(const desktop::Frame& frame, int quality);

}  // namespace tavmir::webui
