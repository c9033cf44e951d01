#include <libdeflate.h>
#include <png.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/tile_codec.h"
#include "base/shared_data.h"
#include "codec/codec_test_util.h"

using namespace tavmir;
using namespace tavmir::codec;
using namespace tavmir::codec::testing;
using desktop::Frame;
using desktop::Rect;

namespace {

// ------------------------------------------------------------ helpers

Bytes packet(int w, int h, int tile, ByteView payload) {
  Bytes p = header(w, h, tile, 0);
  base::Append(p, deflateRaw(payload));
  return p;
}

struct Record {
  int x, y;
  size_t bytes;
};

// payloadOf inflates a packet and lists its tile records.
std::vector<Record> records(const Bytes& pkt, int tile = 64) {
  const int W = base::GetU16(pkt.data()), H = base::GetU16(pkt.data() + 2);
  Bytes pl = inflateRaw(ByteView(pkt).subspan(6), 2 + static_cast<size_t>(W) * static_cast<size_t>(H) * 8 + 1024 * 1024);
  std::vector<Record> out;
  const size_t count = base::GetU16(pl.data());
  size_t pos = 2;
  for (size_t i = 0; i < count; ++i) {
    const int x = base::GetU16(pl.data() + pos), y = base::GetU16(pl.data() + pos + 2);
    const size_t bytes = static_cast<size_t>(std::min(tile, W - x)) * std::min(tile, H - y) * 4;
    out.push_back({x, y, bytes});
    pos += 4 + bytes;
  }
  EXPECT_EQ(pos, pl.size());
  return out;
}

// ------------------------------------------------------------ encoder

TEST(TileEncoder, KeyFrameOf1080p) {
  tileEncoder enc;
  Frame f = noise(1920, 1080, 1);
  auto pkt = enc.Encode(f);
  ASSERT_TRUE(pkt) << pkt.error().message();
  ASSERT_GE(pkt->size(), 6u);
  EXPECT_EQ(Bytes(pkt->begin(), pkt->begin() + 6), header(1920, 1080, 64, 1));
  auto recs = records(*pkt);
  ASSERT_EQ(recs.size(), 510u);  // 30 x 17
  EXPECT_EQ(recs[0].x, 0);
  EXPECT_EQ(recs[29].x, 1856);
  EXPECT_EQ(recs[30].y, 64);
  EXPECT_EQ(recs[509].x, 1856);
  EXPECT_EQ(recs[509].y, 1024);
  EXPECT_EQ(recs[509].bytes, size_t{64} * 56 * 4);  // last row is 56 pixels high
  EXPECT_EQ(enc.FrameNo(), 1u);
}

TEST(TileEncoder, TileShapesOf100x50) {
  tileEncoder enc;
  auto pkt = enc.Encode(noise(100, 50, 2));
  ASSERT_TRUE(pkt);
  auto recs = records(*pkt);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].x, 0);
  EXPECT_EQ(recs[0].bytes, size_t{64} * 50 * 4);
  EXPECT_EQ(recs[1].x, 64);
  EXPECT_EQ(recs[1].bytes, size_t{36} * 50 * 4);
}

TEST(TileEncoder, IdenticalFrameIsAnEmptyDelta) {
  tileEncoder enc;
  Frame f = noise(1920, 1080, 3);
  ASSERT_TRUE(enc.Encode(f));
  auto pkt = enc.Encode(f);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(Bytes(pkt->begin(), pkt->begin() + 6), header(1920, 1080, 64, 0));
  EXPECT_EQ(inflateRaw(ByteView(*pkt).subspan(6), 16), (Bytes{0, 0}));
}

TEST(TileEncoder, SendsOnlyChangedTiles) {
  tileEncoder enc;
  Frame f = noise(300, 200, 4);
  ASSERT_TRUE(enc.Encode(f));
  paint(f, Rect{70, 10, 2, 2}, 7);    // tile (64, 0)
  paint(f, Rect{299, 199, 1, 1}, 7);  // bottom-right tile (256, 192)
  auto pkt = enc.Encode(f);
  ASSERT_TRUE(pkt);
  auto recs = records(*pkt);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].x, 64);
  EXPECT_EQ(recs[0].y, 0);
  EXPECT_EQ(recs[1].x, 256);
  EXPECT_EQ(recs[1].y, 192);
  EXPECT_EQ(recs[1].bytes, size_t{44} * 8 * 4);
}

TEST(TileEncoder, RefreshForcesRollingTiles) {
  tileEncoder enc;
  enc.SetRefresh(20);
  Frame f = noise(1920, 1080, 5);
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(enc.Encode(f));
  ASSERT_EQ(enc.FrameNo(), 45u);
  auto pkt = enc.Encode(f);  // frame number 45
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)[5], 0);
  auto recs = records(*pkt);
  std::vector<int> got, want;
  for (const auto& r : recs) got.push_back(r.y / 64 * 30 + r.x / 64);
  for (int n = 0; n < 510; ++n) {
    if (n % 20 == 5) want.push_back(n);
  }
  EXPECT_EQ(got, want);

  enc.SetRefresh(-4);  // off
  auto quiet = enc.Encode(f);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(records(*quiet).empty());
}

TEST(TileEncoder, EncodeRegionsLooksOnlyAtDirtyTiles) {
  tileEncoder enc;
  Frame f = noise(640, 320, 6);
  ASSERT_TRUE(enc.EncodeRegions(f, {}));  // first frame is a key frame whatever the list
  paint(f, Rect{10, 10, 5, 5}, 1);        // tile (0, 0)
  paint(f, Rect{300, 200, 5, 5}, 1);      // tile (256, 192)

  // No dirty rectangles: nothing is compared, only forced tiles go out.
  auto none = enc.EncodeRegions(f, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(records(*none).empty());
  enc.SetRefresh(7);
  auto forced = enc.EncodeRegions(f, {});  // frame 2: tiles n % 7 == 2
  ASSERT_TRUE(forced);
  std::vector<int> got;
  for (const auto& r : records(*forced)) got.push_back(r.y / 64 * 10 + r.x / 64);
  EXPECT_EQ(got, (std::vector<int>{2, 9, 16, 23, 30, 37, 44}));
  enc.SetRefresh(0);

  // A dirty rectangle that touches tiles (0,0) and (64,0): only the changed
  // one goes out; the change at (256,192) stays unsent.
  const Rect dirty[] = {{60, 0, 10, 10}};
  auto some = enc.EncodeRegions(f, dirty);
  ASSERT_TRUE(some);
  auto recs = records(*some);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].x, 0);
  EXPECT_EQ(recs[0].y, 0);

  // The reference holds what was sent, so a full comparison still finds the
  // tile the damage list missed.
  auto full = enc.Encode(f);
  ASSERT_TRUE(full);
  recs = records(*full);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].x, 256);
  EXPECT_EQ(recs[0].y, 192);
}

TEST(TileEncoder, ResetAndSizeChangeMakeKeyFrames) {
  tileEncoder enc;
  Frame f = noise(128, 128, 7);
  ASSERT_TRUE(enc.Encode(f));
  auto delta = enc.Encode(f);
  ASSERT_TRUE(delta);
  EXPECT_EQ((*delta)[5], 0);
  enc.Reset();
  auto key = enc.Encode(f);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[5], 1);
  EXPECT_EQ(records(*key).size(), 4u);
  auto resized = enc.Encode(noise(64, 128, 7));
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)[5], 1);
  EXPECT_EQ(records(*resized).size(), 2u);
}

TEST(TileEncoder, RejectsFramesThePacketCannotCarry) {
  tileEncoder enc;
  Frame small = desktop::NewFrame(10, 10);
  small.Pix.resize(10);
  struct Case {
    Frame frame;
    std::string err;
  } cases[] = {
      {desktop::NewFrame(0, 10), "codec: frame dimensions out of range (0x10)"},
      {desktop::NewFrame(16385, 1), "codec: frame dimensions out of range (16385x1)"},
      {small, "codec: invalid frame"},
  };
  for (const auto& c : cases) {
    auto r = enc.Encode(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_EQ(enc.FrameNo(), 0u);

  // 16384 x 16384 would need 65,536 records in its key frame.
  tileEncoder big;
  Frame huge;
  huge.Width = huge.Height = 16384;
  huge.Stride = 16384 * 4;
  huge.Pix.resize(size_t{16384} * 16384 * 4);  // left unwritten: never touched
  auto r = big.Encode(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codec: too many tiles");
  EXPECT_EQ(big.FrameNo(), 0u);
}

// ------------------------------------------------------------ decoder

// deflateBits writes a raw DEFLATE stream with one fixed-Huffman block: a
// literal 0 followed by copies of length 258 at distance 1, then `tail`
// literal zeros: 1 + 258 * copies + tail bytes of zeros in total.
Bytes zeroStream(size_t copies, size_t tail) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t v, int n) {  // LSB first
    acc |= uint64_t{v} << bits;
    bits += n;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  };
  auto putHuff = [&](uint32_t code, int n) {  // Huffman codes go MSB first
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
    put(r, n);
  };
  put(1, 1);  // BFINAL
  put(1, 2);  // fixed Huffman
  for (size_t i = 0; i < 1 + tail; ++i) putHuff(0x30, 8);  // literal 0
  for (size_t i = 0; i < copies; ++i) {
    putHuff(0xC5, 8);  // length symbol 285 = 258
    putHuff(0, 5);     // distance code 0 = 1
  }
  putHuff(0, 7);  // end of block (256)
  put(0, 7);
  return out;
}

TEST(TileDecoder, Errors) {
  Bytes oneTile;  // count 3, then a single 2x2 record at (0, 0)
  base::AppendU16(oneTile, 3);
  base::AppendU16(oneTile, 0);
  base::AppendU16(oneTile, 0);
  oneTile.insert(oneTile.end(), 16, 0xAB);
  Bytes outside = {0, 1, 0, 4, 0, 0};
  Bytes cut = {0, 1, 0, 0, 0, 0, 1, 2, 3};

  struct Case {
    std::string name;
    Bytes pkt;
    std::string err;
  } cases[] = {
      {"5 bytes", Bytes(5, 0), "codec: short packet"},
      {"tile size before dimensions", header(0, 0, 0, 0), "codec: invalid tile size"},
      {"width 20000", header(20000, 10, 64, 1), "codec: frame dimensions out of range (20000x10)"},
      {"width 0", header(0, 10, 64, 1), "codec: frame dimensions out of range (0x10)"},
      {"height 16385", header(10, 16385, 64, 1), "codec: frame dimensions out of range (10x16385)"},
      {"not deflate", [] { Bytes p = header(4, 4, 2, 0); p.insert(p.end(), {0xff, 0xff, 0xff}); return p; }(),
       "codec: corrupt deflate stream"},
      {"empty stream", header(4, 4, 2, 0), "codec: corrupt deflate stream"},
      {"one payload byte", packet(4, 4, 2, Bytes{0}), "codec: short payload"},
      {"count beyond records", packet(4, 4, 2, oneTile), "codec: truncated tile header"},
      {"x outside", packet(4, 4, 2, outside), "codec: tile out of bounds"},
      {"short tile", packet(4, 4, 2, cut), "codec: truncated tile data"},
  };
  for (const auto& c : cases) {
    tileDecoder dec;
    auto r = dec.Decode(c.pkt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }

  // Records before the failing one are applied, and the decoder goes on.
  tileDecoder dec;
  ASSERT_FALSE(dec.Decode(packet(4, 4, 2, oneTile)));
  Bytes ok = {0, 1, 0, 2, 0, 2};
  ok.insert(ok.end(), 16, 0xCD);
  auto r = dec.Decode(packet(4, 4, 2, ok));
  ASSERT_TRUE(r) << r.error().message();
  const Frame& f = **r;
  EXPECT_EQ(f.Row(0)[0], 0xAB);  // from the failed packet's first record
  EXPECT_EQ(f.Row(2)[8], 0xCD);
  EXPECT_EQ(f.Row(0)[8], 0);
}

TEST(TileDecoder, InflateBoundIs256MiB) {
  constexpr size_t kMax = 268435456;
  const size_t copies = (kMax - 1) / 258;  // 1 + 258 * copies <= kMax
  const size_t exact = kMax - 1 - 258 * copies;
  {
    tileDecoder dec;  // exactly 256 MiB: accepted (count 0, the rest ignored)
    auto r = dec.Decode(concat(header(8, 8, 64, 0), zeroStream(copies, exact)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->Width, 8);
  }
  {
    tileDecoder dec;  // one byte more: refused
    auto r = dec.Decode(concat(header(8, 8, 64, 0), zeroStream(copies, exact + 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "codec: decompressed payload too large");
  }
}

TEST(TileDecoder, SizeChangeGivesAFreshCanvas) {
  tileDecoder dec;
  tileEncoder enc;
  auto key = enc.Encode(noise(64, 64, 8));
  ASSERT_TRUE(key);
  ASSERT_TRUE(dec.Decode(*key));

  // 32 x 32 with tile size 16 and one record at an unaligned position.
  Bytes pl = {0, 1, 0, 5, 0, 7};
  pl.insert(pl.end(), 16 * 16 * 4, 0x11);
  auto r = dec.Decode(packet(32, 32, 16, pl));
  ASSERT_TRUE(r);
  const Frame& f = **r;
  ASSERT_EQ(f.Width, 32);
  ASSERT_EQ(f.Height, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool in = x >= 5 && x < 21 && y >= 7 && y < 23;
      const uint8_t* p = f.Row(y) + x * 4;
      ASSERT_EQ(p[0], in ? 0x11 : 0) << x << "," << y;
      ASSERT_EQ(p[3], in ? 0x11 : 0) << x << "," << y;
    }
  }
}

TEST(TileDecoder, EdgeTilesAreClipped) {
  // tile size 255 on a 300 x 2 frame: a record at x = 290 carries 10 x 2.
  Bytes pl = {0, 1, 0x01, 0x22, 0, 0};
  pl.insert(pl.end(), 10 * 2 * 4, 0x42);
  tileDecoder dec;
  auto r = dec.Decode(packet(300, 2, 255, pl));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Row(1)[299 * 4], 0x42);
  EXPECT_EQ((*r)->Row(1)[289 * 4], 0);
}

// ------------------------------------------------------------ round trips

class TestFrames : public ::testing::TestWithParam<std::string> {};

TEST_P(TestFrames, RoundTripByteForByte) {
  Frame first = loadPNG(framesDir() + GetParam() + ".png");
  Frame next = loadPNG(framesDir() + GetParam() + "_next.png");
  ASSERT_EQ(first.Width, 1920) << framesDir();
  ASSERT_EQ(next.Width, 1920);

  tileEncoder enc;
  tileDecoder dec;
  for (const Frame* f : {&first, &next, &next, &first}) {
    auto pkt = enc.Encode(*f);
    ASSERT_TRUE(pkt);
    auto out = dec.Decode(*pkt);
    ASSERT_TRUE(out) << out.error().message();
    expectSame(**out, *f);
  }
  // A key frame alone rebuilds the picture on a fresh decoder.
  enc.Reset();
  auto key = enc.Encode(next);
  ASSERT_TRUE(key);
  tileDecoder fresh;
  auto out = fresh.Decode(*key);
  ASSERT_TRUE(out);
  expectSame(**out, next);
}

INSTANTIATE_TEST_SUITE_P(Frames, TestFrames, ::testing::Values("office", "mixed", "video"));

TEST(TileCodec, LateDecoderHealsWithinOneRefreshCycle) {
  Frame a = loadPNG(framesDir() + "office.png");
  Frame b = loadPNG(framesDir() + "office_next.png");
  ASSERT_EQ(a.Width, 1920);
  tileEncoder enc;
  enc.SetRefresh(10);
  ASSERT_TRUE(enc.Encode(a));  // the key frame the late decoder never sees
  ASSERT_TRUE(enc.Encode(b));
  tileDecoder late;
  const Frame* last = nullptr;
  const Frame* sent = nullptr;
  for (int i = 0; i < 10; ++i) {
    const Frame& f = i % 3 == 1 ? a : b;
    sent = &f;
    auto pkt = enc.Encode(f);
    ASSERT_TRUE(pkt);
    EXPECT_EQ((*pkt)[5], 0);
    auto out = late.Decode(*pkt);
    ASSERT_TRUE(out);
    last = *out;
    if (i < 9) {
      EXPECT_FALSE(last->Pix == f.Pix) << i;  // still incomplete
    }
  }
  expectSame(*last, *sent);
}

// An encoder that cannot keep up with its frame period steps its level down
// (to 1 at the lowest), and every packet still decodes to its frame.
TEST(TileCodec, LevelFollowsTheFramePeriodAndPacketsStayExact) {
  tileEncoder enc;
  EXPECT_EQ(enc.Level(), 6);
  enc.SetFramePeriod(std::chrono::microseconds(1));  // no encode fits
  tileDecoder dec;
  int lowest = 6;
  for (int i = 0; i < 60; ++i) {
    Frame f = noise(200, 130, static_cast<uint32_t>(i % 7));
    paint(f, Rect{0, 0, 200, 64}, static_cast<uint8_t>(i));  // text-like flat area
    auto pkt = enc.Encode(f);
    ASSERT_TRUE(pkt);
    auto out = dec.Decode(*pkt);
    ASSERT_TRUE(out);
    expectSame(**out, f);
    lowest = std::min(lowest, enc.Level());
  }
  EXPECT_EQ(lowest, 1);
  EXPECT_GT(enc.EncodeTime().count(), 0);
}

}  // namespace
