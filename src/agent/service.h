// Interfaces between the agent session and the host-side services.
//
// Every service of a viewer session replies through the session's Sender,
// which seals the message into the session and writes it to the relay under
// the session's send lock (callable from any thread). Screen and audio
// services may also get a MediaChannel while a direct UDP path is up.
//
// The screen stream, input, clipboard, audio and privacy services plug in
// through Service / privacy::Controller and the factories of ServiceFactories;
// a service whose factory is empty is absent and its messages are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/capturer.h"
#include "privacy/controller.h"
#include "protocol/types.h"

namespace tavmir::agent {

// Sender is the reply function of one viewer session: (AppType, body) ->
// the write result.
using Sender = std::function<Status(protocol::AppType, ByteView)>;

// MediaStats are the direct transport's figures the screen service adapts
// to.
struct MediaStats {
  std::chrono::nanoseconds SRTT{0};
  uint64_t UnrecovLoss = 0;
};

// MediaChannel: the direct path's send function and statistics.
struct MediaChannel {
  Sender send;
  std::function<MediaStats()> stats;
};

// Service handles the messages the dispatch routes to it. Handle runs on the
// session's worker thread; Reset (session teardown) also runs there and must
// stop and await every thread the service started. The media pointer (null
// without a direct path) is valid only during Handle: a worker keeps a copy.
// An error from Handle is logged as a data-channel error and does not end
// the session.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual Status Handle(const Sender& send, const MediaChannel* media, protocol::AppType t,
                                      ByteView body) = 0;
  // HandleWithin is Handle bounded by the session's lifetime: a service
  // whose work on one message can take long (typing a text) stops when ctx
  // ends (a kill, the viewer's departure, a stop request). The dispatch
  // calls this one; the default ignores ctx.
  [[nodiscard]] virtual Status HandleWithin(const Sender& send, const MediaChannel* media, protocol::AppType t,
                                            ByteView body, const base::Context& ctx) {
    (void)ctx;
    return Handle(send, media, t, body);
  }
  virtual void Reset() {}
};

class CaptureProvider;

// CapturerFactory makes the screen capturer of one session (on first use).
using CapturerFactory = std::function<std::unique_ptr<desktop::Capturer>()>;

// ServiceFactories make the pluggable services of one viewer session. Each
// receives the session's logger; screen and input also the session's capture
// provider (shared with the monitor-list reply).
struct ServiceFactories {
  // The screen capturer; empty means desktop::NewCapturer.
  CapturerFactory capturer;
  // Handles AppStreamStart / AppStreamStop (AppMonitorsReq is answered by the
  // agent itself).
  std::function<std::unique_ptr<Service>(base::Logger&, std::shared_ptr<CaptureProvider>)> stream;
  // AppInputProbe / AppInputEvent (only reached with the Control permission).
  std::function<std::unique_ptr<Service>(base::Logger&, std::shared_ptr<CaptureProvider>)> input;
  // AppClipGet / AppClipSet.
  std::function<std::unique_ptr<Service>(base::Logger&)> clipboard;
  // AppAudioStart / AppAudioStop.
  std::function<std::unique_ptr<Service>(base::Logger&)> audio;
  // The privacy controller of the session.
  std::function<std::unique_ptr<privacy::Controller>(base::Logger&)> privacy;
};

}  // namespace tavmir::agent
