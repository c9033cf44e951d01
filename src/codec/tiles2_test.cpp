// The "tiles2" codec: exact pictures through moves, solid tiles and odd
// sizes; moves in every direction and overlap on the decoder's side; the
// encoder never sends a move it has not checked; hostile packets.
#include "codec/tiles2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_test_util.h"
#include "codec/tile_codec.h"

using namespace tavmir;
using namespace tavmir::codec;
using namespace tavmir::codec::testing;

namespace {

// opaque makes every pixel's alpha 255, as captured screens are.
Frame opaque(Frame f) {
  for (size_t i = 3; i < f.Pix.size(); i += 4) f.Pix[i] = 255;
  return f;
}

// scrolled is f with its rows [y0, y1) moved by dy (content moves up for
// dy > 0) and the uncovered rows painted with v.
Frame scrolled(const Frame& f, int y0, int y1, int dy, uint8_t v) {
  Frame g = f;
  for (int y = y0; y < y1; ++y) {
    const int from = y + dy;
    if (from >= y0 && from < y1) {
      std::memcpy(g.Row(y), f.Row(from), static_cast<size_t>(f.Width) * 4);
    } else {
      for (int x = 0; x < f.Width; ++x) {
        uint8_t* p = g.Row(y) + x * 4;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
  }
  return g;
}

// roundTrip encodes frames in order with one encoder and checks that one
// decoder shows each exactly; the packets' sizes.
std::vector<size_t> roundTrip(tiles2Encoder& enc, tiles2Decoder& dec, const std::vector<Frame>& frames) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto pkt = enc.Encode(frames[i]);
    EXPECT_TRUE(pkt) << (pkt ? "" : pkt.error().message());
    if (!pkt) return sizes;
    auto out = dec.Decode(*pkt);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return sizes;
    expectSame(**out, frames[i]);
    sizes.push_back(pkt->size());
  }
  return sizes;
}

Bytes packet2(int w, int h, int tile, const Bytes& payload) {
  Bytes p = header(w, h, tile, 0);
  base::Append(p, deflateRaw(payload));
  return p;
}

void put16(Bytes& b, int v) { base::AppendU16(b, static_cast<uint16_t>(v)); }

Bytes moveRecord(int sx, int sy, int w, int h, int dx, int dy) {
  Bytes r{3};
  for (int v : {sx, sy, w, h, dx, dy}) put16(r, v);
  return r;
}

}  // namespace

TEST(Tiles2, OfficeFramesScrollAndSolidTilesComeOutExact) {
  const Frame office = loadPNG(framesDir() + "office.png");
  const Frame next = loadPNG(framesDir() + "office_next.png");
  ASSERT_EQ(office.Width, 1920);
  tiles2Encoder enc;
  tiles2Decoder dec;
  // A key frame, a change, a scroll of 4 rows down and of 37 rows up in the
  // middle of the page, an idle frame, a one-colour screen.
  const Frame down = scrolled(next, 120, 1000, 4, 255);
  const Frame up = scrolled(down, 120, 1000, -37, 255);
  Frame flat = desktop::NewFrame(1920, 1080);
  for (size_t i = 0; i < flat.Pix.size(); i += 4) {
    flat.Pix[i] = 30;
    flat.Pix[i + 1] = 60;
    flat.Pix[i + 2] = 90;
    flat.Pix[i + 3] = 255;
  }
  auto sizes = roundTrip(enc, dec, {office, next, down, up, up, flat});
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_EQ(enc.Moves(), 3u);  // office_next is office scrolled by 4 rows
  // Both windows scroll, their edges off the tile grid and a shadow over
  // the top rows: the moves grow to the edges band by band, so little but
  // the uncovered rows is left to send.
  EXPECT_LT(sizes[1], 4096u) << "office to office_next";
  // The scrolls cost a fraction of the page's changed area in "tiles".
  tileEncoder plain;
  ASSERT_TRUE(plain.Encode(next));
  auto plainDown = plain.Encode(down);
  ASSERT_TRUE(plainDown);
  EXPECT_LT(sizes[2] * 4, plainDown->size()) << sizes[2] << " vs tiles " << plainDown->size();
  EXPECT_LT(sizes[4], 64u) << "an idle frame is an empty delta";
  EXPECT_LT(sizes[5], 4096u) << "one colour travels as solid tiles";
}

TEST(Tiles2, OddSizesAndRefresh) {
  for (auto [w, h] : {std::pair{1, 1}, {65, 63}, {200, 1}, {1, 130}, {129, 129}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    tiles2Encoder enc;
    enc.SetRefresh(3);
    tiles2Decoder dec;
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 4; ++i) frames.push_back(opaque(noise(w, h, i % 2)));
    roundTrip(enc, dec, frames);
  }
}

TEST(Tiles2, DecoderMovesInEveryDirectionAndOverlap) {
  const int W = 50, H = 40;
  const Frame start = opaque(noise(W, H, 7));
  struct Case {
    const char* name;
    int sx, sy, w, h, dx, dy;
  } cases[] = {
      {"up, overlapping", 0, 10, 50, 30, 0, 0},      {"down, overlapping", 0, 0, 50, 30, 0, 10},
      {"left, overlapping", 10, 0, 40, 40, 0, 0},    {"right, overlapping", 0, 0, 40, 40, 10, 0},
      {"diagonal, overlapping", 3, 4, 30, 20, 7, 9}, {"apart", 0, 0, 10, 10, 40, 30},
      {"onto itself", 5, 5, 20, 20, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The picture first (a key frame of tiles2), then the move alone.
    tiles2Encoder enc;
    tiles2Decoder dec;
    auto key = enc.Encode(start);
    ASSERT_TRUE(key);
    ASSERT_TRUE(dec.Decode(*key));
    Bytes payload;
    put16(payload, 1);
    base::Append(payload, moveRecord(c.sx, c.sy, c.w, c.h, c.dx, c.dy));
    auto out = dec.Decode(packet2(W, H, 64, payload));
    ASSERT_TRUE(out) << out.error().message();
    // What a copy through a separate buffer gives.
    Frame want = start;
    std::vector<uint8_t> tmp(static_cast<size_t>(c.w) * 4 * c.h);
    for (int r = 0; r < c.h; ++r) std::memcpy(&tmp[r * c.w * 4], start.Row(c.sy + r) + c.sx * 4, c.w * 4);
    for (int r = 0; r < c.h; ++r) std::memcpy(want.Row(c.dy + r) + c.dx * 4, &tmp[r * c.w * 4], c.w * 4);
    expectSame(**out, want);
  }
}

TEST(Tiles2, MovesAreCheckedByteForByte) {
  // Rows that agree in every byte the row hash reads but not in the others:
  // a move proposed from them must be refused, and the picture stays exact.
  const int W = 256, H = 200;
  Frame ref = opaque(noise(W, H, 1));
  Frame frame = scrolled(ref, 0, H, 8, 0);
  // Inside the second 8-byte word of every tile column's rows.
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; x += 64) frame.Row(y)[x * 4 + 9] ^= 0x55;
  }
  auto m = tiles2Encoder::FindMove(ref, frame, 0, W, 0, H);
  EXPECT_EQ(m.h, 0) << "a move of rows that differ";
  // Without the damage, the same scroll is found exactly.
  Frame clean = scrolled(ref, 0, H, 8, 0);
  m = tiles2Encoder::FindMove(ref, clean, 0, W, 0, H);
  EXPECT_EQ(m.dy, 8);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.h, H - 8);
  // Through the codec: the damaged rows go as pixels, the clean scroll as a
  // move; both pictures exact.
  tiles2Encoder damaged, scroll;
  tiles2Decoder d1, d2;
  roundTrip(damaged, d1, {ref, frame});
  EXPECT_EQ(damaged.Moves(), 0u);
  roundTrip(scroll, d2, {ref, clean});
  EXPECT_EQ(scroll.Moves(), 1u);
}

TEST(Tiles2, HostilePackets) {
  auto payloadOf = [](std::initializer_list<Bytes> records) {
    Bytes p;
    put16(p, static_cast<int>(records.size()));
    for (const auto& r : records) base::Append(p, r);
    return p;
  };
  Bytes pixelsHeader{1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
  } cases[] = {
      {"short packet", Bytes{0, 1, 0}, "codec: short packet"},
      {"tile size 0", header(10, 10, 0, 0), "codec: invalid tile size"},
      {"width 0", header(0, 10, 64, 0), "codec: frame dimensions out of range (0x10)"},
      {"corrupt deflate", concat(header(10, 10, 64, 0), Bytes{0xff, 0xff}), "codec: corrupt deflate stream"},
      {"short payload", packet2(10, 10, 64, Bytes{0}), "codec: short payload"},
      {"no record byte", packet2(10, 10, 64, Bytes{0, 1}), "codec: truncated tile header"},
      {"short position", packet2(10, 10, 64, payloadOf({Bytes{1, 0, 0}})), "codec: truncated tile header"},
      {"unknown kind", packet2(10, 10, 64, payloadOf({Bytes{9, 0, 0, 0, 0}})), "codec: unknown record kind"},
      {"tile outside", packet2(10, 10, 64, payloadOf({Bytes{2, 0, 10, 0, 0, 1, 2, 3}})), "codec: tile out of bounds"},
      {"short pixels", packet2(10, 10, 64, payloadOf({concat(pixelsHeader, Bytes(299))})), "codec: truncated tile data"},
      {"short colour", packet2(10, 10, 64, payloadOf({Bytes{2, 0, 0, 0, 0, 1}})), "codec: truncated tile data"},
      {"short move", packet2(10, 10, 64, payloadOf({Bytes{3, 0, 0, 0, 0}})), "codec: truncated tile header"},
      {"move source leaves", packet2(10, 10, 64, payloadOf({moveRecord(5, 0, 6, 5, 0, 0)})), "codec: tile out of bounds"},
      {"move target leaves", packet2(10, 10, 64, payloadOf({moveRecord(0, 0, 5, 5, 0, 6)})), "codec: tile out of bounds"},
      {"empty move", packet2(10, 10, 64, payloadOf({moveRecord(0, 0, 0, 5, 1, 1)})), "codec: tile out of bounds"},
      {"move far out", packet2(10, 10, 64, payloadOf({moveRecord(65535, 65535, 65535, 65535, 0, 0)})),
       "codec: tile out of bounds"},
      {"short rows header", packet2(10, 10, 64, payloadOf({Bytes{4, 0, 0, 0, 0, 0}})), "codec: truncated tile header"},
      {"no rows", packet2(10, 10, 64, payloadOf({Bytes{4, 0, 0, 0, 0, 0, 0}})), "codec: tile out of bounds"},
      {"rows past the bottom", packet2(10, 10, 64, payloadOf({Bytes{4, 0, 0, 0, 5, 0, 6}})),
       "codec: tile out of bounds"},
      {"short rows", packet2(10, 10, 64, payloadOf({concat(Bytes{4, 0, 0, 0, 2, 0, 3}, Bytes(89))})),
       "codec: truncated tile data"},
  };
  tiles2Decoder dec;  // one decoder through all of them: it stays usable
  for (const auto& c : cases) {
    auto out = dec.Decode(c.packet);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }
  // Rows 2..4 of a 10x10 picture, then records before a bad one stay applied.
  Bytes rows{4, 0, 0, 0, 2, 0, 3};
  for (int i = 0; i < 90; ++i) rows.push_back(static_cast<uint8_t>(i));
  auto shown = dec.Decode(packet2(10, 10, 64, payloadOf({rows})));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown)->Row(2)[0], 0);
  EXPECT_EQ((*shown)->Row(4)[9 * 4 + 2], 89);
  EXPECT_EQ((*shown)->Row(4)[9 * 4 + 3], 255);
  auto out = dec.Decode(packet2(10, 10, 64, payloadOf({Bytes{2, 0, 0, 0, 0, 9, 8, 7}, Bytes{7}})));
  ASSERT_FALSE(out);
  tiles2Encoder enc;
  Frame f = desktop::NewFrame(10, 10);
  auto good = dec.Decode(*enc.Encode(opaque(f)));
  ASSERT_TRUE(good);
}

TEST(Tiles2, RegisteredBeforeTilesAndBothDirectionsStayCompatible) {
  EXPECT_EQ(Offered(), (std::vector<std::string>{"tiles2", "tiles"}));
  struct Case {
    std::vector<std::string> offer;
    std::string want;
  } cases[] = {
      {{"tiles2", "tiles"}, "tiles2"},
      {{"tiles"}, "tiles"},  // an older viewer gets what it knows
      {{"h264", "tiles2"}, "tiles2"},
      {{}, "tiles"},
  };
  for (const auto& c : cases) EXPECT_EQ(Select(c.offer), c.want);
  // A host that registers only "tiles" answers our offer with "tiles".
  Registry old;
  old.Register("tiles", Factory{[] { return std::unique_ptr<Encoder>(new tileEncoder()); },
                                [] { return std::unique_ptr<Decoder>(new tileDecoder()); }});
  EXPECT_EQ(old.Select(Offered()), "tiles");
  auto enc = NewEncoder("tiles2");
  ASSERT_NE(enc, nullptr);
  EXPECT_NE(dynamic_cast<PacedEncoder*>(enc.get()), nullptr);
  EXPECT_NE(dynamic_cast<RefreshEncoder*>(enc.get()), nullptr);
  ASSERT_NE(NewDecoder("tiles2"), nullptr);
}
