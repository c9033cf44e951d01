// Feeds arbitrary frames to Session::Open, as a peer or the relay could.
// The first input byte picks the mode: even values open the rest as a run
// of frames split at each 0xff byte (none may open: nobody else holds the
// key); odd values seal the rest and check that it opens back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/encoding.h"
#include "secure/secure.h"

namespace {

using namespace tavmir;

Bytes fromHex(std::string_view s) {
  auto b = base::HexDecode(s);
  if (!b) std::abort();
  return *b;
}

struct Pair {
  secure::Session viewer;
  secure::Session host;
};

// Fixed keys (those of the published test vectors) keep runs reproducible.
Pair& pair() {
  static Pair* p = [] {
    auto v = secure::Derive(fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
                            fromHex("5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36"), true);
    auto h = secure::Derive(fromHex("65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384"),
                            fromHex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"), false);
    if (!v || !h) std::abort();
    return new Pair{std::move(*v), std::move(*h)};
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Pair& p = pair();
  ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    uint64_t before = p.host.RecvCounter();
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); i++) {
      if (i == in.size() || in[i] == 0xff) {
        auto r = p.host.Open(in.subspan(start, i - start));
        (void)r;
        start = i + 1;
      }
    }
    if (p.host.RecvCounter() != before) std::abort();
    return 0;
  }
  if (in.empty()) return 0;
  Bytes frame = p.viewer.Seal(in[0], in.subspan(1));
  if (frame.size() != in.size() + 17) std::abort();
  auto m = p.host.Open(frame);
  if (!m || m->type != in[0] || m->body.size() != in.size() - 1 ||
      !std::equal(m->body.begin(), m->body.end(), in.begin() + 1)) {
    std::abort();
  }
  return 0;
}
