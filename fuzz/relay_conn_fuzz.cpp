// Fuzz target: one connection's incoming byte stream, cut into frames the
// way the relay's reader cuts it, fed to the relay's per-connection frame
// handling (no sockets).
//
// Input byte 0 chooses the connection's starting state:
//   0: fresh connection (Hello expected)
//   1: a viewer already joined to an unattended host
//   2: a registered host with one viewer joined
// The rest is the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "relay/mem_peer.h"

using namespace tavmir;
using relay::MemPeer;
using relay::Payload;
using relay::Peer;

namespace {

Payload buf(ByteView b) {
  auto p = std::make_shared<relay::Buffer>(b.size());
  if (!b.empty()) std::copy(b.begin(), b.end(), p->data.get());
  return p;
}

void hello(Peer& p, const protocol::Hello& h) { (void)p.OnFrame(protocol::MsgHello, buf(protocol::Encode(h))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  relay::Options o;
  o.codeFailLimit = 2;
  o.sourceFailLimit = 3;
  o.unattendedPerMin = 3;
  relay::Switchboard sb(o, base::DiscardLogger());

  auto other = std::make_shared<MemPeer>(sb, "10.0.0.2", false);
  auto conn = std::make_shared<MemPeer>(sb, "10.0.0.1", false);
  sb.Add(other);
  sb.Add(conn);
  switch (data[0] % 3) {
    case 1:  // conn is a viewer joined to the unattended host "other"
      hello(*other, {"agent", "0.9.0", "222222222", "h", "", true});
      hello(*conn, {"viewer", "0.9.0", "", "", "", false});
      (void)conn->OnFrame(protocol::MsgConnect, buf(protocol::Encode(protocol::ConnectReq{"222222222", "x"})));
      break;
    case 2:  // conn is an unattended host, "other" its viewer
      hello(*conn, {"agent", "0.9.0", "333333333", "h", "", true});
      hello(*other, {"viewer", "0.9.0", "", "", "", false});
      (void)other->OnFrame(protocol::MsgConnect, buf(protocol::Encode(protocol::ConnectReq{"333333333", "x"})));
      break;
    default:
      hello(*other, {"agent", "0.9.0", "222222222", "h", "", false});
      break;
  }

  ByteView in(data + 1, size - 1);
  while (in.size() >= protocol::FrameHeaderSize && !conn->closing()) {
    auto h = protocol::DecodeFrameHeader(in.data());
    if (!h) {
      conn->OnBadFrame(h.error().message());
      break;
    }
    auto [type, len] = *h;
    if (len > conn->IncomingLimit() || len > in.size() - protocol::FrameHeaderSize) break;
    auto payload = len ? buf(in.subspan(protocol::FrameHeaderSize, len)) : nullptr;
    in = in.subspan(protocol::FrameHeaderSize + len);
    if (conn->OnFrame(type, std::move(payload)) == Peer::Action::Stop) break;
  }
  sb.Tick();
  conn->OnClosed();
  other->OnClosed();
  return 0;
}
