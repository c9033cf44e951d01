/*
 * Serves a viewer's screen stream: a start request becomes one worker thread, which sends frames
 * until it is stopped, fails or reaches the requested count. The worker tries a hardware encoder
 * first and otherwise runs a software loop fed by a second thread that captures on a fixed beat.
 * The two threads share a one-entry mailbox, so a slow link drops old captures instead of queueing
 * them. Stream info, errors and the end record go over the relay, while frames and cursor records
 * take the media channel when there is one. Starting a stream first stops the previous one and
 * waits for it.
 */
#include "agent/screen_service.h"

#include <algorithm>
#include <climits>
#include <condition_variable>

#include "base/format.h"

namespace tavmir::agent {

using namespace protocol;
using Clock = std::chrono::steady_clock;

// Turns the viewer's request into limits the loop can use: an fps of 0 gives 10 and 90 gives 60. A
// quality of 0 or less means automatic, which starts at factor 1 and may change later; 1 to 4
// fixes the downscale factor, and 9 is cut to 4.
StreamParams StreamParamsFrom(const StreamStart& req) {
  StreamParams p;
  p.monitor = req.monitor;
  p.fps = req.fps <= 0 ? 10 : req.fps > 60 ? 60 : static_cast<int>(req.fps);
  p.autoScale = req.quality <= 0;
  p.scale = req.quality <= 0 ? 1 : req.quality > 4 ? 4 : static_cast<int>(req.quality);
  p.frames = req.frames;
  return p;
}

// Checked before the host is asked for its encoders, so a viewer that offers no hardware codec
// never triggers that query.
bool OffersHardware(std::span<const std::string> offer) {
  return std::any_of(offer.begin(), offer.end(),
                     [](const std::string& c) { return c == "h264" || c == "h265" || c == "hevc"; });
}

// The viewer's order decides, not the host's: the first offered codec with a non-empty encoder
// name wins. Both h265 and hevc are answered as "hevc".
std::optional<HardwareChoice> PickHardwareCodec(std::span<const std::string> offer, const HardwareEncoders& hw) {
  for (const auto& c : offer) {
    if (c == "h264" && !hw.h264.empty()) return HardwareChoice{"h264", hw.h264};
    if ((c == "h265" || c == "hevc") && !hw.hevc.empty()) return HardwareChoice{"hevc", hw.hevc};
  }
  return std::nullopt;
}

// Keeps a running average in which the newest send weighs a quarter; zero means no sample yet.
// With a 100 ms period and an average of 100 ms, a 400 ms send gives (300 + 400) / 4 = 175 ms,
// above the 150 ms limit, so the factor rises by one. It falls only below 50 ms, and the gap
// between the limits keeps it from flapping.
int SendTimeScaler::Next(int scale, std::chrono::nanoseconds sendTime) {
  avg_ = avg_.count() == 0 ? sendTime : (3 * avg_ + sendTime) / 4;
  if (avg_ > 3 * period_ / 2 && scale < 4) return scale + 1;
  if (avg_ < period_ / 2 && scale > 1) return scale - 1;
  return scale;
}

// UnrecovLoss is treated as a running total, so only its growth since the last call counts. The
// round trip is judged against the lowest seen: with a minimum of 20 ms, more than 40 ms or any
// new loss raises the factor, less than 30 ms without loss lowers it, and anything between holds
// it.
int RateController::Next(int scale, const MediaStats& s) {
  uint64_t delta = s.UnrecovLoss - lastLoss_;
  lastLoss_ = s.UnrecovLoss;
  if (s.SRTT.count() > 0 && (minRTT_.count() == 0 || s.SRTT < minRTT_)) minRTT_ = s.SRTT;
  // The first call only records the starting totals, since losses from before this stream must not
  // change its scale.
  if (!primed_) {
    primed_ = true;
    return scale;
  }
  bool worse = delta > 0 || (minRTT_.count() > 0 && s.SRTT > 2 * minRTT_);
  bool better = delta == 0 && (minRTT_.count() == 0 || s.SRTT < 3 * minRTT_ / 2);
  if (worse && scale < 4) return scale + 1;
  if (better && scale > 1) return scale - 1;
  return scale;
}

namespace {

// mailbox hands the newest capture from the capture task to the stream
// worker. Frames not taken in time are dropped; their dirty rectangles and
// key flags are carried into the waiting entry.
class mailbox {
 public:
  struct entry {
    desktop::Frame frame;
    std::vector<desktop::Rect> dirty;
    bool key = false;
  };

  // Merging matters for region encoding: the newest picture also contains the changes of the
  // captures it replaces, so their rectangles must survive or those areas would stay stale at the
  // viewer.
  void put(desktop::Frame frame, std::vector<desktop::Rect> dirty, bool key) {
    std::lock_guard lock(mu_);
    if (have_) {
      waiting_.dirty.insert(waiting_.dirty.end(), dirty.begin(), dirty.end());
      waiting_.key = waiting_.key || key;
    } else {
      waiting_.dirty = std::move(dirty);
      waiting_.key = key;
      have_ = true;
    }
    waiting_.frame = std::move(frame);
    cv_.notify_one();
  }

  // take waits for an entry; nothing once closed and empty (with the
  // capture's error, if it failed).
  std::optional<entry> take(std::optional<Error>& err) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return have_ || closed_; });
    // The waiting entry is tested before the closed state, so a last capture is still delivered
    // and the error comes out on the following call.
    if (!have_) {
      err = err_;
      return std::nullopt;
    }
    have_ = false;
    // The moved-from entry is harmless because put overwrites all its fields while have_ is false.
    return std::move(waiting_);
  }

  // Closes the box with a reason, which take passes on; close leaves err_ unset, so the reader
  // sees a normal end.
  void fail(Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
    closed_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  entry waiting_;
  bool have_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

// captureTask captures monitor every period until ctx ends, into box.
void captureTask(const base::Context& ctx, desktop::Capturer& cap, int monitor, std::chrono::nanoseconds period,
                 mailbox& box) {
  auto* damage = dynamic_cast<desktop::DamageCapturer*>(&cap);
  auto tick = Clock::now();
  for (;;) {
    if (damage != nullptr) {
      auto f = damage->CaptureDamage(monitor);
      if (!f) {
        box.fail(f.error());
        return;
      }
      box.put(std::move(f->frame), std::move(f->dirty), f->key);
    } else {
      auto f = cap.Capture(monitor);
      if (!f) {
        box.fail(f.error());
        return;
      }
      box.put(std::move(*f), {}, false);
    }
    // Steps from the previous due time, not from now, so the time a capture takes does not stretch
    // the period.
    tick += period;
    auto now = Clock::now();
    // With a 100 ms period, a tick due at 100 ms and a capture ending at 350 ms, the tick moves to
    // 300 ms, which is already past.
    if (tick <= now) {
      // Ticks fell due during the capture: one stays pending (the next
      // capture starts at once), the others are not made up.
      tick += ((now - tick) / period) * period;
    }
    if (ctx.WaitUntil(tick)) {
      box.close();
      return;
    }
  }
}

Status sendStreamInfo(const Sender& relay, const std::string& codec, bool direct) {
  StreamInfo info;
  info.codec = codec;
  info.directMedia = direct;
  return relay(AppStreamInfo, Encode(info));
}

}  // namespace

ScreenService::ScreenService(base::Logger& log, std::shared_ptr<CaptureProvider> capture, ScreenOptions opts)
    : log_(log), capture_(std::move(capture)), opts_(std::move(opts)) {}

// The worker uses this object's members, so it must have ended before they are destroyed.
ScreenService::~ScreenService() { stopStream(); }

Status ScreenService::Handle(const Sender& send, const MediaChannel* media, AppType t, ByteView body) {
  switch (t) {
    case AppStreamStart:
      return startStream(send, media, body);
    case AppStreamStop:
      stopStream();
      return OK();
    default:
      return OK();
  }
}

Status ScreenService::startStream(const Sender& send, const MediaChannel* media, ByteView body) {
  auto req = DecodeAs<StreamStart>(body);
  if (!req) return StreamErr(send, "malformed stream request");
  // Both checks come before stopStream, so a bad request or a missing capturer leaves a running
  // stream untouched.
  if (auto c = capture_->Get(); !c) return StreamErr(send, "capture unavailable: " + c.error().message());
  stopStream();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::make_shared<base::Event>();
  std::optional<MediaChannel> mc;
  // The channel is copied so that the worker does not depend on the caller's pointer after Handle
  // returns.
  if (media != nullptr) mc = *media;
  // Taken only after stopStream, which locks mu_ itself.
  std::lock_guard lock(mu_);
  cur_.emplace();
  cur_->cancel = cancel;
  cur_->done = done;
  cur_->worker = std::thread([this, ctx = ctx, send, mc, req = std::move(*req), done] {
    run(ctx, send, mc, req);
    done->Set();
  });
  return OK();
}

// Takes the stream out under the lock but waits without it; a second call finds nothing and
// returns. Cancelling ends the capture task, which closes the mailbox and so wakes the worker. A
// send in progress is not interrupted here, so the wait lasts until it returns.
void ScreenService::stopStream() {
  std::optional<running> r;
  {
    std::lock_guard lock(mu_);
    r.swap(cur_);
  }
  if (!r) return;
  r->cancel();
  r->done->Wait();
  if (r->worker.joinable()) r->worker.join();
}

void ScreenService::run(const base::Context& ctx, Sender relay, std::optional<MediaChannel> media,
                        StreamStart req) {
  auto cap = capture_->ForStream();
  if (!cap) {
    (void)StreamErr(relay, "capture unavailable: " + cap.error().message());
    return;
  }
  // Refers to this call's own parameters, which outlive every send below.
  const Sender& mediaSend = media ? media->send : relay;
  std::function<MediaStats()> stats = media ? media->stats : nullptr;
  StreamParams p = StreamParamsFrom(req);
  const bool direct = media.has_value();

  if (opts_.hardwareEncoders && opts_.runHardware && OffersHardware(req.codecs)) {
    HardwareEncoders hw = opts_.hardwareEncoders();
    if (auto choice = PickHardwareCodec(req.codecs, hw)) {
      // Sent before any frame so the viewer knows the codec. If this fails the relay itself is
      // failing, so no error record is tried.
      if (!sendStreamInfo(relay, choice->codec, direct)) return;
      if (p.monitor < INT_MIN || p.monitor > INT_MAX) {
        (void)StreamErr(relay, base::Sprintf("desktop: monitor %lld out of range", static_cast<long long>(p.monitor)));
        return;
      }
      // A negative count becomes 0 and a huge one is capped, so the narrowing cannot wrap.
      int frames = static_cast<int>(std::clamp<int64_t>(p.frames, 0, INT_MAX));
      auto r = opts_.runHardware(ctx, **cap, static_cast<int>(p.monitor), p.fps, frames, choice->encoder, mediaSend,
                                 log_);
      if (!r.status) {
        (void)StreamErr(relay, r.status.error().message());
        return;
      }
      log_.Printf("streamed %lld frame(s) of monitor %lld (%s)", static_cast<long long>(r.units),
                  static_cast<long long>(p.monitor), choice->codec.c_str());
      (void)relay(AppStreamEnd, {});
      return;
    }
  }

  // Reached when hardware is not configured, not offered, or has no match in the offer.
  std::string name = codec::Select(req.codecs);
  auto enc = codec::NewEncoder(name);
  if (!enc) {
    (void)StreamErr(relay, "no codec available for " + name);
    return;
  }
  if (!sendStreamInfo(relay, name, direct)) return;
  // The interval is two seconds' worth of frames, for example 20 at 10 fps.
  if (auto* r = dynamic_cast<codec::RefreshEncoder*>(enc.get())) r->SetRefresh(std::max(2, 2 * p.fps));
  auto [sent, st] = streamLoop(ctx, **cap, *enc, mediaSend, stats, p);
  if (!st) {
    (void)StreamErr(relay, st.error().message());
    return;
  }
  log_.Printf("streamed %lld frame(s) of monitor %lld", static_cast<long long>(sent),
              static_cast<long long>(p.monitor));
  (void)relay(AppStreamEnd, {});
}

std::pair<int64_t, Status> ScreenService::streamLoop(const base::Context& ctx, desktop::Capturer& cap,
                                                     codec::Encoder& enc, const Sender& media,
                                                     const std::function<MediaStats()>& stats, StreamParams p) {
  // Checked before the cast, which could otherwise turn a large number into another, existing
  // monitor.
  if (p.monitor < INT_MIN || p.monitor > INT_MAX) {
    return {0, MakeError(base::Sprintf("desktop: monitor %lld out of range", static_cast<long long>(p.monitor)))};
  }
  const int monitor = static_cast<int>(p.monitor);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / p.fps);
  const bool damage = dynamic_cast<desktop::DamageCapturer*>(&cap) != nullptr;
  auto* cursor = dynamic_cast<desktop::CursorCapturer*>(&cap);
  auto* regions = dynamic_cast<codec::RegionEncoder*>(&enc);
  // An encoder that can trade compression for speed learns the period.
  auto* paced = dynamic_cast<codec::PacedEncoder*>(&enc);
  if (paced != nullptr) paced->SetFramePeriod(period);
  int level = paced != nullptr ? paced->Level() : 0;

  auto [child, stop] = base::WithCancel(ctx);
  mailbox box;
  std::thread capture([&, child = child] { captureTask(child, cap, monitor, period, box); });
  // Stops and joins the capture thread on every way out. It is declared after box and the thread,
  // so it is destroyed first, while the task can still use the mailbox it holds by reference.
  struct joiner {
    base::CancelFunc& stop;
    std::thread& t;
    ~joiner() {
      stop();
      t.join();
    }
  } joinCapture{stop, capture};

  SendTimeScaler scaler(period);
  RateController rate;
  std::optional<desktop::CursorState> lastCursor;
  // Starting at 0 differs from the automatic mode's first factor of 1, so the first encoded frame
  // is sent whole.
  int encodedScale = 0;  // the factor of the last encoded frame
  int64_t i = 0;
  while (p.frames <= 0 || i < p.frames) {
    if (ctx.Done()) return {i, OK()};
    std::optional<Error> err;
    auto e = box.take(err);
    if (!e) return {i, err ? Status(tl::unexpected(*err)) : OK()};
    // Checked again because the stream may have been cancelled while take was waiting.
    if (ctx.Done()) return {i, OK()};

    // Comes before the unchanged-screen test, so a pointer moving over a still picture is still
    // reported.
    if (cursor != nullptr) {
      if (auto cs = cursor->Cursor(monitor); cs && cs != lastCursor) {
        protocol::Cursor rec;
        rec.x = cs->X;
        rec.y = cs->Y;
        rec.visible = cs->Visible;
        (void)media(AppCursor, Encode(rec));
        lastCursor = cs;
      }
    }
    // A skipped capture does not count towards p.frames, and a new scale factor also waits for the
    // next capture that passes this test.
    if (damage && !e->key && e->dirty.empty()) continue;  // nothing changed

    // A key capture, and every change of the factor, is sent whole.
    bool whole = e->key || p.scale != encodedScale;
    Result<Bytes> pkt;
    if (whole) enc.Reset();
    // The rectangles are in the capture's full-size coordinates, so they fit only an unscaled
    // frame. In the other cases the whole picture is encoded.
    if (damage && regions != nullptr && p.scale == 1 && !whole) {
      pkt = regions->EncodeRegions(e->frame, e->dirty);
    } else {
      pkt = enc.Encode(desktop::Downscale(std::move(e->frame), p.scale));
    }
    if (!pkt) return {i, tl::unexpected(pkt.error())};
    encodedScale = p.scale;
    if (paced != nullptr && paced->Level() != level) {
      level = paced->Level();
      log_.Debugf("compression level %d (encoding %.1f ms of a %.1f ms frame)", level,
                  std::chrono::duration<double, std::milli>(paced->EncodeTime()).count(),
                  std::chrono::duration<double, std::milli>(period).count());
    }

    // Only the send is timed, as a measure of the link; capture and encoding are left out.
    auto t0 = Clock::now();
    if (auto st = media(AppFrame, *pkt); !st) return {i, st};
    auto took = Clock::now() - t0;

    if (p.autoScale) {
      // Channel statistics are preferred; without them the send time is the only sign of
      // congestion. A new factor applies from the next encoded frame, which the comparison with
      // encodedScale then makes whole.
      int next = stats ? rate.Next(p.scale, stats()) : scaler.Next(p.scale, took);
      if (next != p.scale) {
        log_.Printf("stream quality adapted: downscale x%d", next);
        p.scale = next;
      }
    }
    i++;
  }
  return {i, OK()};
}

}  // namespace tavmir::agent
