/*
 * Turns a viewer's clipboard request into work on the shared clipboard and at most one reply
 * through the sender. Handle picks the path by message type. Clipboard failures travel inside the
 * reply, so the returned status reports only a body that does not decode or a failed send.
 */
#include "agent/clipboard_service.h"

#include <utility>

#include "protocol/records.h"

namespace tavmir::agent {
namespace {

using namespace protocol;

class clipboardService final : public Service {
 public:
  explicit clipboardService(std::shared_ptr<clipboard::Clipboard> clip) : clip_(std::move(clip)) {}

  Status Handle(const Sender& send, const MediaChannel*, AppType t, ByteView body) override {
    if (t == AppClipGet) return get(send);
    if (t == AppClipSet) return set(send, body);
    return OK();
  }

 private:
  Status get(const Sender& send) {
    ClipData d;
    if (clip_->Available()) {
      // A failed read leaves d as it was made, so the viewer gets the same answer as with no
      // clipboard.
      if (auto text = clip_->Get()) {
        d.available = true;
        d.text = std::move(*text);
      }
    }
    return send(AppClipData, Encode(d));
  }

  Status set(const Sender& send, ByteView body) {
    auto rec = DecodeAs<ClipSet>(body);
    if (!rec) return tl::unexpected(rec.error());
    ClipAck ack;
    if (auto st = clip_->Set(rec->text); st) {
      ack.ok = true;
    } else {
      ack.error = st.error().message();
    }
    return send(AppClipAck, Encode(ack));
  }

  std::shared_ptr<clipboard::Clipboard> clip_;
};

}  // namespace

std::unique_ptr<Service> NewClipboardService(std::shared_ptr<clipboard::Clipboard> clip) {
  return std::make_unique<clipboardService>(std::move(clip));
}

}  // namespace tavmir::agent
