// Screen service of one viewer session: starts, runs and stops the screen
// stream (AppStreamStart / AppStreamStop).
//
//   viewer                       host
//   AppStreamStart{monitor, fps, frames, quality, codecs}
//                          -->   (a running stream is ended first)
//                          <--   AppStreamInfo{codec, directMedia}
//                          <--   AppCursor{x, y, visible}   when the pointer changes
//                          <--   AppFrame <packet> * n      media path
//                          <--   AppStreamEnd               frame limit or AppStreamStop
//                              | AppStreamError{message}    capture, encode or send failure
//
// One stream at a time per session, on two threads of its own:
//
//   capture task --(mailbox: newest frame, dirty rectangles carried forward)--> stream worker
//   (every 1/fps; a tick due during a capture              (cursor, damage skip, encode,
//    stays pending, missed ticks are not made up)           send, adaptive downscale)
//
// The mailbox holds one frame: a slow encoder or link lowers the frame rate
// instead of queueing. With `quality` 0 the downscale factor adapts (1..4):
// on the relay by the time the AppFrame send takes, on a direct path by its
// loss and round-trip figures. A capture with the key flag (first capture,
// monitor geometry changed) and every change of the factor is encoded
// whole. Cursor positions are in pixels of the full-size monitor.
//
// Threads: Handle and Reset run on the session's worker; Reset (teardown)
// and a new AppStreamStart stop the running stream and wait for both of its
// threads. Replies go through the session's Sender (any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture.h"
#include "agent/service.h"
#include "base/context.h"
#include "base/event.h"
#include "base/log.h"
#include "codec/codec.h"
#include "protocol/records.h"

namespace tavmir::agent {

// HardwareEncoders names the host's working H.264 and HEVC encoders; either
// may be empty.
struct HardwareEncoders {
  std::string h264, hevc;
};

// HardwareStream runs a hardware-video stream until ctx ends, the frame
// limit is reached or an error occurs; it returns the access units sent.
struct HardwareStreamResult {
  int64_t units = 0;
  Status status;
};
using HardwareStreamRunner =
    std::function<HardwareStreamResult(const base::Context& ctx, desktop::Capturer& capturer, int monitor, int fps,
                                       int frames, const std::string& encoder, const Sender& media,
                                       base::Logger& log)>;

struct ScreenOptions {
  // Probes the hardware encoders (may take long the first time); asked
  // only when the viewer offers "h264", "h265" or "hevc". Empty: none.
  std::function<HardwareEncoders()> hardwareEncoders;
  HardwareStreamRunner runHardware;
};

// StreamParams are one stream's settings after clamping.
struct StreamParams {
  int64_t monitor = 0;
  int fps = 10;            // 1..60
  bool autoScale = true;   // the factor adapts
  int scale = 1;           // 1..4
  int64_t frames = 0;      // <= 0: no limit
};
StreamParams StreamParamsFrom(const protocol::StreamStart& req);

// PickHardwareCodec walks the viewer's offer in order and returns the first
// codec a hardware encoder exists for ("h264", or "hevc" for "h265"/"hevc"),
// with that encoder's name; nothing when no entry qualifies.
struct HardwareChoice {
  std::string codec, encoder;
};
std::optional<HardwareChoice> PickHardwareCodec(std::span<const std::string> offer, const HardwareEncoders& hw);
// OffersHardware: the offer names "h264", "h265" or "hevc".
bool OffersHardware(std::span<const std::string> offer);

// SendTimeScaler adapts the factor on the relay path: it keeps a running
// average of how long the AppFrame sends take (avg = (3 avg + t) / 4) and
// steps the factor up when the average exceeds 1.5 periods, down when it is
// below half a period.
class SendTimeScaler {
 public:
  explicit SendTimeScaler(std::chrono::nanoseconds period) : period_(period) {}
  int Next(int scale, std::chrono::nanoseconds sendTime);

 private:
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds avg_{0};
};

// RateController adapts the factor on a direct path: new unrecovered loss,
// or a round trip over twice the best seen, steps it up; no new loss and a
// round trip under 1.5 times the best steps it down. The first call only
// records the baseline.
class RateController {
 public:
  int Next(int scale, const MediaStats& stats);

 private:
  uint64_t lastLoss_ = 0;
  std::chrono::nanoseconds minRTT_{0};
  bool primed_ = false;
};

class ScreenService : public Service {
 public:
  ScreenService(base::Logger& log, std::shared_ptr<CaptureProvider> capture, ScreenOptions opts = {});
  ~ScreenService() override;

  // AppStreamStart starts a stream (ending a running one first);
  // AppStreamStop ends it. Other types are ignored.
  [[nodiscard]] Status Handle(const Sender& send, const MediaChannel* media, protocol::AppType t,
                              ByteView body) override;
  // Reset stops the running stream and waits for it.
  void Reset() override { stopStream(); }

 private:
  struct running {
    base::CancelFunc cancel;
    std::shared_ptr<base::Event> done;
    std::thread worker;
  };

  [[nodiscard]] Status startStream(const Sender& send, const MediaChannel* media, ByteView body);
  void stopStream();
  void run(const base::Context& ctx, Sender relay, std::optional<MediaChannel> media, protocol::StreamStart req);
  // streamLoop runs the software path; the frames sent and its error.
  std::pair<int64_t, Status> streamLoop(const base::Context& ctx, desktop::Capturer& cap, codec::Encoder& enc,
                                        const Sender& media, const std::function<MediaStats()>& stats,
                                        StreamParams p);

  base::Logger& log_;
  std::shared_ptr<CaptureProvider> capture_;
  ScreenOptions opts_;
  std::mutex mu_;  // guards cur_
  std::optional<running> cur_;
};

}  // namespace tavmir::agent
