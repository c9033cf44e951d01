// Feeds arbitrary packets to MediaCipher::Open, as anyone on the network
// could send to the direct path. The first input byte picks the mode: even
// values open the rest as packets split at each 0xff byte (none may open or
// move the window); odd values seal the rest under a sequence number taken
// from its first 8 bytes and check the round trip and the window rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "secure/secure.h"

namespace {

using namespace tavmir;

secure::MediaCipher& cipher() {
  static secure::MediaCipher* c = [] {
    auto m = secure::NewMediaCipher(Bytes(32, 0x5d));
    if (!m) std::abort();
    return new secure::MediaCipher(std::move(*m));
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  secure::MediaCipher& mc = cipher();
  ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    uint64_t high = mc.HighSeq();
    bool have = mc.HaveSeq();
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); i++) {
      if (i == in.size() || in[i] == 0xff) {
        auto r = mc.Open(in.subspan(start, i - start));
        (void)r;
        start = i + 1;
      }
    }
    if (mc.HighSeq() != high || mc.HaveSeq() != have) std::abort();
    return 0;
  }
  if (in.size() < 9) return 0;
  uint64_t seq = base::GetU64(in.data());
  ByteView body = in.subspan(9);
  Bytes pkt = mc.Seal(seq, in[8], body);
  if (pkt.size() != body.size() + secure::MediaOverhead) std::abort();
  bool behind = mc.HaveSeq() && mc.HighSeq() > secure::MediaReplayWindow &&
                seq < mc.HighSeq() - secure::MediaReplayWindow;
  auto m = mc.Open(pkt);
  if (behind) {
    if (m) std::abort();
    return 0;
  }
  if (!m || m->seq != seq || m->type != in[8] || !std::equal(m->body.begin(), m->body.end(), body.begin(), body.end())) {
    std::abort();
  }
  if (mc.HighSeq() < seq) std::abort();
  return 0;
}
