#include "agent/ffmpeg_stream.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/ffmpeg.h"
#include "protocol/types.h"

namespace tavmir::agent {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

HardwareStreamResult runFFmpegStream(const base::Context& ctx, desktop::Capturer& capturer, int monitor, int fps,
                                     int frames, const std::string& encoder, const Sender& media,
                                     base::Logger& log) {
  auto first = capturer.Capture(monitor);
  if (!first) return {0, tl::unexpected(first.error())};
  const int width = first->Width;
  const int height = first->Height;
  fps = std::max(fps, 1);
  auto enc = codec::NewFFmpegEncoder(ctx, width, height, fps, encoder);
  if (!enc) return {0, tl::unexpected(enc.error())};

  // A failed send cancels feedCtx: the loop below stops feeding, while the
  // sender keeps draining the encoder's output until the queue closes.
  auto [feedCtx, stopFeeding] = base::WithCancel(ctx);
  int64_t sent = 0;
  std::optional<Error> sendErr;  // both written by the sender, read after join
  std::thread sender([&, stop = stopFeeding] {
    auto& packets = (*enc)->Packets();
    while (auto au = packets.Recv()) {
      if (sendErr) continue;
      if (auto st = media(protocol::AppFrame, *au); !st) {
        sendErr = st.error();
        stop();
        continue;
      }
      sent++;
    }
  });

  std::optional<Error> pending;
  auto write = [&](const desktop::Frame& f) {
    // A write cut short by a stop (ffmpeg killed) is no error.
    if (auto st = (*enc)->WriteFrame(f); !st && !ctx.Done()) pending = st.error();
  };
  write(*first);
  first = desktop::Frame{};  // only its size is needed from here on

  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = Clock::now();
  for (int i = 1; !pending && (frames <= 0 || i < frames); i++) {
    next += period;
    if (feedCtx.WaitUntil(next)) break;
    // Ticks missed by a slow capture or write are not made up.
    if (auto now = Clock::now(); now - next > period) next = now;
    auto f = capturer.Capture(monitor);
    if (!f) {
      pending = f.error();
      break;
    }
    if (f->Width != width || f->Height != height) break;
    write(*f);
  }

  (void)(*enc)->Close();
  sender.join();
  stopFeeding();

  log.Printf("streamed %lld H.26x access units (%s) of monitor %d", static_cast<long long>(sent), encoder.c_str(),
             monitor);
  if (sent == 0) {
    std::string text = trimSpace((*enc)->Stderr());
    if (!text.empty()) log.Printf("ffmpeg(%s) error: %s", encoder.c_str(), text.c_str());
  }
  if (pending) return {sent, tl::unexpected(*pending)};
  if (sendErr) return {sent, tl::unexpected(*sendErr)};
  return {sent, OK()};
}

ScreenOptions FFmpegScreenOptions() {
  // Finding the encoders starts a few ffmpeg processes (seconds on a slow
  // machine); a session's first H.26x request must not wait for all of
  // them while its viewer waits for the codec's name. So the search begins
  // in the background when the first session's services are made; a
  // request that comes earlier waits for the same search.
  static std::once_flag discovery;
  std::call_once(discovery, [] { std::thread([] { (void)codec::HardwareEncoders(); }).detach(); });
  ScreenOptions o;
  o.hardwareEncoders = [] {
    codec::EncoderNames n = codec::HardwareEncoders();
    return HardwareEncoders{n.h264, n.hevc};
  };
  o.runHardware = runFFmpegStream;
  return o;
}

}  // namespace tavmir::agent
