// Feeds arbitrary bytes to the frame reader as a relay stream, then hands
// every frame's payload to the session-tag and application-frame decoders.
#include <cstring>

#include "protocol/framed_conn.h"

namespace {

class bytesStream : public tavmir::base::Stream {
 public:
  bytesStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  tavmir::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (pos_ == n_) return tavmir::MakeError("EOF");
    size_t take = std::min(n, n_ - pos_);
    std::memcpy(buf, d_ + pos_, take);
    pos_ += take;
    return take;
  }
  tavmir::Status Write(tavmir::ByteView) override { return {}; }
  void Close() override {}
  void SetReadDeadline(tavmir::base::Deadline) override {}
  std::string RemoteAddr() const override { return ""; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmir::protocol;
  Conn conn(std::make_unique<bytesStream>(data, size));
  for (;;) {
    auto f = conn.Read();
    if (!f) break;
    if (auto sd = DecodeSessionData(f->payload)) (void)DecodeApp(sd->frame);
    (void)DecodeApp(f->payload);
  }
  return 0;
}
