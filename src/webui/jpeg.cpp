#include "webui/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <thread>

namespace tavmir::webui {

namespace {

constexpr int kBlock = 16;  // a 4:2:0 MCU is 16x16 pixels

// entropyStart returns the offset of the first entropy-coded byte of a
// TurboJPEG output (just after its only SOS segment), and in sos the offset
// of the SOS marker and in sof the offset of the SOF0 marker; 0 when the
// stream does not have that shape.
size_t entropyStart(const unsigned char* p, size_t n, size_t& sos, size_t& sof) {
  size_t i = 2;  // after SOI
  sof = 0;
  while (i + 4 <= n && p[i] == 0xFF) {
    const unsigned marker = p[i + 1];
    const size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
    if (marker == 0xC0) sof = i;
    if (marker == 0xDA) {
      sos = i;
      return sof != 0 && i + 2 + len <= n ? i + 2 + len : 0;
    }
    i += 2 + len;
  }
  return 0;
}

}  // namespace

JpegEncoder::band::~band() {
  if (buf) tjFree(buf);
  if (handle) tjDestroy(static_cast<tjhandle>(handle));
}

Status JpegEncoder::band::compress(const uint8_t* pix, int width, int stride, int height, int quality) {
  if (!handle) handle = tjInitCompress();
  if (!handle) return MakeError("webui: jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  if (width != w || height != h) {
    if (buf) tjFree(buf);
    cap = tjBufSize(width, height, TJSAMP_420);
    buf = cap == static_cast<unsigned long>(-1) ? nullptr : tjAlloc(static_cast<int>(cap));
    if (!buf) {
      w = h = 0;
      return MakeError("webui: jpeg: cannot allocate the output buffer");
    }
    w = width;
    h = height;
  }
  auto hd = static_cast<tjhandle>(handle);
  unsigned char* out = buf;
  size = cap;
  // The buffer holds the worst case for this size, so TurboJPEG never has to
  // grow it.
  if (tjCompress2(hd, pix, width, stride, height, TJPF_RGBA, &out, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0) {
    return MakeError("webui: jpeg: " + std::string(tjGetErrorStr2(hd)));
  }
  return OK();
}

JpegEncoder::JpegEncoder() = default;
JpegEncoder::~JpegEncoder() = default;

Result<Bytes> JpegEncoder::Encode(const desktop::Frame& f, int quality) {
  if (f.Width <= 0 || f.Height <= 0 || f.Stride < f.Width * 4 ||
      f.Pix.size() < static_cast<size_t>(f.Stride) * static_cast<size_t>(f.Height - 1) + static_cast<size_t>(f.Width) * 4) {
    return MakeError("webui: bad frame");
  }
  quality = std::clamp(quality, 1, 100);
  const int mcuCols = (f.Width + kBlock - 1) / kBlock;
  const int mcuRows = (f.Height + kBlock - 1) / kBlock;
  const int topRows = (mcuRows + 1) / 2;            // block rows of the first band
  const long interval = long(mcuCols) * topRows;    // MCUs per restart interval
  const bool split = long(f.Width) * f.Height >= MinSplitPixels && mcuRows >= 2 && interval <= 0xFFFF;
  if (!split) {
    if (auto st = top_.compress(f.Pix.data(), f.Width, f.Stride, f.Height, quality); !st) return MakeError(st.error());
    return Bytes(top_.buf, top_.buf + top_.size);
  }

  const int topHeight = topRows * kBlock;
  Status bottomSt = OK();
  std::thread bottomWorker([&] {
    bottomSt = bottom_.compress(f.Pix.data() + static_cast<size_t>(f.Stride) * topHeight, f.Width, f.Stride,
                                f.Height - topHeight, quality);
  });
  Status topSt = top_.compress(f.Pix.data(), f.Width, f.Stride, topHeight, quality);
  bottomWorker.join();
  if (!topSt) return MakeError(topSt.error());
  if (!bottomSt) return MakeError(bottomSt.error());

  // Join: the first band's headers with the full height and a restart
  // interval, its entropy-coded data, RST0, the second band's data, EOI.
  size_t sosA = 0, sofA = 0, sosB = 0, sofB = 0;
  const size_t dataA = entropyStart(top_.buf, top_.size, sosA, sofA);
  const size_t dataB = entropyStart(bottom_.buf, bottom_.size, sosB, sofB);
  if (dataA == 0 || dataB == 0 || top_.size < dataA + 2 || bottom_.size < dataB + 2) {
    return MakeError("webui: jpeg: unexpected compressor output");
  }
  const size_t endA = top_.size - 2;  // before EOI
  const size_t endB = bottom_.size - 2;
  Bytes out;
  out.reserve(endA + 6 + 2 + (endB - dataB) + 2);
  out.insert(out.end(), top_.buf, top_.buf + sosA);
  // SOF0: marker (2), length (2), precision (1), then the height.
  out[sofA + 5] = static_cast<uint8_t>(f.Height >> 8);
  out[sofA + 6] = static_cast<uint8_t>(f.Height & 0xFF);
  const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8),
                         static_cast<uint8_t>(interval & 0xFF)};
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), top_.buf + sosA, top_.buf + endA);
  out.push_back(0xFF);
  out.push_back(0xD0);
  out.insert(out.end(), bottom_.buf + dataB, bottom_.buf + endB);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

Result<Bytes> encodeJPEG(const desktop::Frame& frame, int quality) {
  JpegEncoder enc;
  return enc.Encode(frame, quality);
}

}  // namespace tavmir::webui
