// Joining raw DEFLATE streams compressed independently, so that one large
// payload can be compressed on two threads and still be sent as a single
// complete raw DEFLATE stream.
//
// A complete stream ends with a block whose final flag is set. To let a second
// stream follow it, FinishDeflatePart walks the first stream's blocks (it
// decodes the Huffman symbols without producing output), clears that flag and
// appends an empty stored block, which ends the part on a byte boundary. The
// second stream is then appended unchanged: its back-references never reach
// into the first part, which DEFLATE allows.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::codec {

// DeflateEnd locates the end of a complete raw DEFLATE stream.
struct DeflateEnd {
  size_t finalFlagBit = 0;  // bit offset (LSB first) of the last block's final flag
  size_t endBit = 0;        // bit offset just past the last block
};

// FindDeflateEnd walks the blocks of stream up to the one marked final.
// Errors: "deflate: truncated stream", "deflate: invalid block type",
// "deflate: invalid stored block", "deflate: invalid code lengths",
// "deflate: invalid symbol".
[[nodiscard]] Result<DeflateEnd> FindDeflateEnd(ByteView stream);

// Room FinishDeflatePart may need after the stream's last byte.
inline constexpr size_t kDeflatePartSlack = 5;

// FinishDeflatePart turns the complete stream in data[0, size) into a
// non-final part that ends on a byte boundary and returns its new size
// (at most size + kDeflatePartSlack; data must have that much room). On an
// error data is unchanged.
[[nodiscard]] Result<size_t> FinishDeflatePart(uint8_t* data, size_t size);

}  // namespace tavmir::codec
