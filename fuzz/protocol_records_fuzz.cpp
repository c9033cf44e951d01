// Decodes arbitrary bytes as every record that arrives from outside (relay
// control records and end-to-end bodies) and re-encodes what decodes.
#include "protocol/records.h"

namespace {
template <typename T>
void roundTrip(tavmir::ByteView b) {
  auto v = tavmir::protocol::DecodeAs<T>(b);
  if (v) (void)tavmir::protocol::Encode(*v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmir::protocol;
  tavmir::ByteView b(data, size);
  roundTrip<Hello>(b);
  roundTrip<Registered>(b);
  roundTrip<ConnectReq>(b);
  roundTrip<ConnectAck>(b);
  roundTrip<ErrorMsg>(b);
  roundTrip<KeyAuth>(b);
  roundTrip<AuthSubmit>(b);
  roundTrip<FileListReq>(b);
  roundTrip<FileListResp>(b);
  roundTrip<FilePutReq>(b);
  roundTrip<StreamStart>(b);
  roundTrip<InputEvent>(b);
  roundTrip<ClipSet>(b);
  roundTrip<PrivacySet>(b);
  roundTrip<Candidates>(b);
  std::vector<MonitorInfo> mons;
  (void)DecodeMonitors(b, mons);
  return 0;
}
