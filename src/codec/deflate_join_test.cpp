/*
 * Compresses generated inputs part by part with libdeflate, joins the parts with
 * FinishDeflatePart, and checks that the joined bytes decode as one raw DEFLATE stream. The joined
 * result must inflate to the concatenated inputs under both libdeflate and zlib, and
 * FindDeflateEnd must place its end in the last byte. A second test feeds damaged streams to
 * FinishDeflatePart and compares the error text, and also the buffer, which has to stay untouched.
 * Inputs come from seeded generators, so a failing case can be repeated.
 */
#include "codec/deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

using namespace tavmir;
using namespace tavmir::codec;

namespace {

// Inputs of the shapes libdeflate answers with different block kinds: stored
// (random), fixed (short), dynamic (text-like, long runs), and mixtures;
// "skewed" bytes are drawn so that a few are common and most are rare, which
// gives Huffman codes of up to 15 bits.
Bytes makeInput(const std::string& kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    if (kind == "random") {
      b[i] = static_cast<uint8_t>(rng());
    } else if (kind == "runs") {
      // The value changes once per 4096 bytes and wraps at 256: run 6 holds 222, run 7 holds 259 -
      // 256 = 3.
      b[i] = static_cast<uint8_t>((i / 4096) * 37);
    } else if (kind == "skewed") {
      // Byte k has probability about 2^-(k/16 + 1): codes grow to the limit.
      const uint32_t r = rng() | 1u;
      b[i] = static_cast<uint8_t>(std::min(255, __builtin_ctz(r) * 16 + static_cast<int>(rng() % 16)));
    } else if (kind == "text") {
      static const char words[] = "tile frame screen pixel stream viewer host relay ";
      // The minus one leaves out the terminating NUL. With 49 characters, i * 7 returns to the
      // same place after 7 bytes, and the random 0 to 2 varies the otherwise periodic text.
      b[i] = static_cast<uint8_t>(words[(i * 7 + rng() % 3) % (sizeof words - 1)]);
    } else {  // mixed: random stretches between repetitive ones
      b[i] = ((i / 20000) % 2 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 251);
    }
  }
  return b;
}

Bytes deflate(ByteView in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // The compress bound guarantees that the output fits, so n is not the 0 that libdeflate returns
  // for a short buffer.
  Bytes out(libdeflate_deflate_compress_bound(c, in.size()) + kDeflatePartSlack);
  const size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

// zlib's inflate, a decoder independent of the compressor; it must end
// exactly at the end of the input.
bool zlibInflate(ByteView in, Bytes& out, size_t expected) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, without a zlib header or checksum; 15 allows the full
  // 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  // The spare byte lets a stream that is one byte too long show up as a size difference, and keeps
  // the output buffer non-empty when nothing is expected.
  out.assign(expected + 1, 0);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Z_STREAM_END alone would also accept input left over after the final block, such as a part
  // whose final flag was still set.
  const bool ok = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

// join compresses each part on its own and joins them into one stream.
Bytes join(const std::vector<Bytes>& parts, int level) {
  Bytes stream;
  for (size_t i = 0; i < parts.size(); ++i) {
    Bytes c = deflate(parts[i], level);
    // The last part keeps its final flag, which ends the whole joined stream.
    if (i + 1 < parts.size()) {
      const size_t size = c.size();
      c.resize(size + kDeflatePartSlack);
      // The old size is passed, not c.size(): the added slack is room to write into, not stream
      // data.
      auto n = FinishDeflatePart(c.data(), size);
      EXPECT_TRUE(n) << n.error().message();
      if (!n) return {};
      c.resize(*n);
    }
    stream.insert(stream.end(), c.begin(), c.end());
  }
  return stream;
}

TEST(DeflateJoin, JoinedStreamsInflateToTheConcatenation) {
  struct Case {
    std::vector<std::string> kinds;
    std::vector<size_t> sizes;
    int level;
  };
  const Case cases[] = {
      {{"text", "text"}, {1 << 20, 1 << 20}, 6},
      {{"random", "runs"}, {300000, 70000}, 6},       // stored blocks first
      {{"runs", "random"}, {500000, 1 << 16}, 6},
      {{"mixed", "mixed", "text"}, {700001, 333333, 17}, 6},
      {{"text", "text"}, {1, 1}, 6},                  // fixed-code blocks
      {{"text", "runs"}, {0, 100}, 6},                // an empty first part
      {{"mixed", "text"}, {400000, 400000}, 1},
      {{"mixed", "text"}, {400000, 400000}, 12},
      {{"mixed", "random"}, {200000, 5000}, 0},        // stored blocks only
      {{"skewed", "skewed", "skewed"}, {600000, 300000, 1000}, 6},  // long codes
      {{"skewed", "text"}, {500000, 500000}, 1},
      {{"skewed", "mixed"}, {300000, 300000}, 12},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    std::vector<Bytes> parts;
    Bytes whole;
    std::string name;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      parts.push_back(makeInput(c.kinds[i], c.sizes[i], seed++));
      whole.insert(whole.end(), parts.back().begin(), parts.back().end());
      name += c.kinds[i] + "/" + std::to_string(c.sizes[i]) + " ";
    }
    SCOPED_TRACE(name + "level " + std::to_string(c.level));
    const Bytes stream = join(parts, c.level);

    Bytes out(whole.size() + 1);
    size_t actual = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // Decoding stops at the first final block, so a flag left set in an earlier part would give
    // success with short output; the comparison with whole catches that.
    const auto r = libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(),
                                                 out.size(), &actual);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(r, LIBDEFLATE_SUCCESS);
    out.resize(actual);
    EXPECT_TRUE(out == whole);

    ASSERT_TRUE(zlibInflate(stream, out, whole.size()));
    EXPECT_TRUE(out == whole);

    auto end = FindDeflateEnd(stream);
    ASSERT_TRUE(end) << end.error().message();
    // The last block may end inside a byte, so the bit offset is rounded up: 17 bits need 3 bytes.
    EXPECT_EQ((end->endBit + 7) / 8, stream.size());
  }
}

TEST(DeflateJoin, RejectsDamagedStreams) {
  const Bytes good = deflate(makeInput("text", 200000, 7), 6);
  ASSERT_GT(good.size(), 100u);

  struct Case {
    const char* name;
    Bytes stream;
    const char* error;
  };
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes trailing = good;
  trailing.push_back(0);
  // Header bits are read from the low end: 0x07 is final 1, type 3, and 0x01 is final 1, type 0.
  // In the stored cases 05 00 is LEN 5, which fa ff complements and 00 00 does not.
  const Case cases[] = {
      {"empty", {}, "deflate: truncated stream"},
      {"cut in half", cut, "deflate: truncated stream"},
      {"block type 3", {0x07}, "deflate: invalid block type"},
      {"stored length mismatch", {0x01, 0x05, 0x00, 0x00, 0x00}, "deflate: invalid stored block"},
      {"stored block runs past the end", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a'}, "deflate: truncated stream"},
      {"non-final stored block and nothing after", {0x00, 0x00, 0x00, 0xff, 0xff},
       "deflate: truncated stream"},
      {"data after the final block", trailing, "deflate: data after the final block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.stream;
    // The filler differs from the 0x00 and 0xff bytes of an appended block, so a stray write into
    // the slack is noticed too.
    data.resize(data.size() + kDeflatePartSlack, 0xee);
    const Bytes before = data;
    auto n = FinishDeflatePart(data.data(), c.stream.size());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_TRUE(data == before) << "data changed on error";
  }

  // A stored block of exactly its stated length is fine.
  const Bytes stored = {0x01, 0x02, 0x00, 0xfd, 0xff, 'h', 'i'};
  auto end = FindDeflateEnd(stored);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->finalFlagBit, 0u);
  // Three header bits padded to 8, 32 bits of lengths and 16 bits of data make 56, which is 7
  // bytes.
  EXPECT_EQ(end->endBit, stored.size() * 8);
}

}  // namespace
