// MemPeer: a Peer whose transport is memory, for driving the Switchboard
// without sockets (unit tests, the fuzz target).
//
// Owned through shared_ptr by the Switchboard once Add()ed. Single-threaded
// use only. Sent frames are kept (header + body re-joined) until Take().
#pragma once

#include <string>
#include <vector>

#include "relay/switchboard.h"

namespace tavmir::relay {

class MemPeer final : public Peer {
 public:
  MemPeer(Switchboard& sb, std::string remoteIP, bool keepFrames = true)
      : Peer(sb, remoteIP + ":40000", remoteIP, "127.0.0.1"), keep_(keepFrames) {}

  struct Sent {
    protocol::MsgType type;
    Bytes payload;  // with the session tag for frames to a host
  };

  void Send(OutFrame f) override {
    if (closed_) return;
    sentCount_++;
    if (!keep_) return;
    Sent s{f.head[0], {}};
    auto h = f.headView().subspan(protocol::FrameHeaderSize);
    s.payload.assign(h.begin(), h.end());
    auto b = f.bodyView();
    s.payload.insert(s.payload.end(), b.begin(), b.end());
    sent_.push_back(std::move(s));
  }
  void CloseAfterFlush() override { closing_ = true; }
  void Abort() override { closed_ = true; }
  bool AddWaiter(const std::shared_ptr<Peer>&) override { return false; }
  void Resume() override {}
  bool Stuck(Clock::time_point) const override { return false; }

  std::vector<Sent> Take() { return std::exchange(sent_, {}); }
  bool closing() const { return closing_ || closed_; }
  size_t sentCount() const { return sentCount_; }

 private:
  bool keep_;
  bool closing_ = false, closed_ = false;
  size_t sentCount_ = 0;
  std::vector<Sent> sent_;
};

}  // namespace tavmir::relay
