// pulseCapturer: the Linux loopback recorder. The only file that includes
// libpulse.
//
// Everything runs on one private main loop (pa_mainloop): opening drives it
// on the caller's thread, with a deadline, to connect, ask for the source's
// native rate and channel count, and start a record stream of that rate and
// channel count as 32-bit floats with 10 ms fragments. The loop then passes to
// the capturer's own thread, which runs it in short polls; the stream's read
// callback mixes each fragment down to mono and appends it to a buffer of at
// most 200 ms. Capture only takes what is there and so never waits for sound.
// Close raises a stop flag and wakes the poll (pa_mainloop_wakeup), so it
// returns at once even while the server has not delivered a first fragment
// yet (on an idle sink that can take about 2 s); then the stream, context
// and loop are freed on the closing thread.
#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/audio_pulse.h"
#include "audio/downmix.h"

namespace tavmir::audio {

namespace {

using Clock = std::chrono::steady_clock;

// A run of recorded sound is not followed by silence unless nothing came for
// this long: the stream's fragments and the caller's ticks are not in step,
// and a tick that falls between two fragments must not put a gap into a tone.
constexpr auto kStarved = std::chrono::milliseconds(30);
constexpr auto kFragment = std::chrono::milliseconds(10);
// The capturer's thread wakes at least this often to look at the stop flag.
constexpr int kPollMicros = 100'000;
// The buffer holds at most rate / 5 samples (200 ms); older samples are
// dropped when a caller falls behind.
constexpr int kMaxBufferedDivisor = 5;

// conn is the connection to the server: a private main loop, its context
// and, once started, the record stream. One thread drives it at a time.
class conn {
 public:
  conn() : ml_(pa_mainloop_new()) {
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Tavmir");
  }
  ~conn() {
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // connect returns 0 or a PA_ERR_* code.
  int connect(const std::string& server, Clock::time_point deadline) {
    if (!ctx_) return PA_ERR_INTERNAL;
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pa_context_errno(ctx_);
    }
    bool ok = runUntil(deadline, [&] {
      pa_context_state_t st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ok) return PA_ERR_TIMEOUT;
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      int e = pa_context_errno(ctx_);
      return e != 0 ? e : PA_ERR_CONNECTIONREFUSED;
    }
    return 0;
  }

  struct sourceInfo {
    bool found = false;
    std::string name;
    pa_sample_spec spec{};
  };

  // source asks for the named source (special names such as
  // @DEFAULT_MONITOR@ are resolved by the server).
  sourceInfo source(const std::string& name, Clock::time_point deadline) {
    struct reply {
      bool done = false;
      sourceInfo info;
    } r;
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* r = static_cast<reply*>(u);
          if (eol != 0) {
            r->done = true;
            return;
          }
          if (i != nullptr) {
            r->info.found = true;
            r->info.name = i->name != nullptr ? i->name : "";
            r->info.spec = i->sample_spec;
          }
        },
        &r);
    if (op == nullptr) return {};
    bool ok = runUntil(deadline, [&] { return r.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok ? r.info : sourceInfo{};
  }

  // record starts the record stream; 0 or a PA_ERR_* code. read is called
  // on the loop's thread with each fragment (data null for a hole).
  using readFunc = std::function<void(const void* data, size_t n)>;
  int record(const std::string& source, const pa_sample_spec& spec, const pa_buffer_attr& attr, readFunc read,
             Clock::time_point deadline) {
    read_ = std::move(read);
    stream_ = pa_stream_new(ctx_, "Screen audio", &spec, nullptr);
    if (stream_ == nullptr) return pa_context_errno(ctx_);
    pa_stream_set_read_callback(
        stream_, [](pa_stream* s, size_t, void* u) { static_cast<conn*>(u)->drain(s); }, this);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return pa_context_errno(ctx_);
    }
    bool ok = runUntil(deadline, [&] {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ok) return PA_ERR_TIMEOUT;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      int e = pa_context_errno(ctx_);
      return e != 0 ? e : PA_ERR_UNKNOWN;
    }
    return 0;
  }

  // pump runs the loop until stop is raised or the stream ends.
  void pump(const std::atomic<bool>& stop) {
    while (!stop && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      if (pa_mainloop_prepare(ml_, kPollMicros) < 0 || pa_mainloop_poll(ml_) < 0 || pa_mainloop_dispatch(ml_) < 0) {
        return;
      }
    }
  }
  // wakeup interrupts pump's poll; any thread.
  void wakeup() { pa_mainloop_wakeup(ml_); }

 private:
  template <typename Pred>
  bool runUntil(Clock::time_point deadline, Pred done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  void drain(pa_stream* s) {
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      read_(data, n);
      pa_stream_drop(s);
    }
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  readFunc read_;
};

class pulseCapturer final : public Capturer {
 public:
  pulseCapturer(int rate, int channels) : rate_(rate), channels_(channels), lastData_(Clock::now()) {}
  ~pulseCapturer() override { (void)Close(); }

  // start takes the connection over and runs it on the capturer's thread.
  void start(std::unique_ptr<conn> c) {
    conn_ = std::move(c);
    thread_ = std::thread([this] { conn_->pump(stop_); });
  }

  // append is the stream's read callback (the capturer's thread).
  void append(const void* data, size_t n) {
    std::vector<int16_t> mono;
    if (data != nullptr) {
      mono = downmixMono(ByteView(static_cast<const uint8_t*>(data), n), channels_, 32, true);
    } else {
      mono.assign(n / (4 * static_cast<size_t>(channels_)), 0);  // a hole in the recording
    }
    const size_t maxBuffered = static_cast<size_t>(rate_ / kMaxBufferedDivisor);
    std::lock_guard lock(mu_);
    buf_.insert(buf_.end(), mono.begin(), mono.end());
    if (buf_.size() > maxBuffered) buf_.erase(buf_.begin(), buf_.end() - static_cast<ptrdiff_t>(maxBuffered));
    lastData_ = Clock::now();
  }

  Result<std::vector<int16_t>> Capture() override {
    std::vector<int16_t> out;
    std::lock_guard lock(mu_);
    out.swap(buf_);
    if (out.empty() && Clock::now() - lastData_ >= kStarved) {
      out.assign(static_cast<size_t>(SilenceSamples(rate_)), 0);
    }
    return out;
  }

  audio::Format Format() const override { return {rate_, 1}; }

  Status Close() override {
    if (!conn_) return OK();
    stop_ = true;
    conn_->wakeup();
    if (thread_.joinable()) thread_.join();
    conn_.reset();
    return OK();
  }

 private:
  const int rate_;
  const int channels_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards buf_ and lastData_
  std::vector<int16_t> buf_;
  Clock::time_point lastData_;
  std::unique_ptr<conn> conn_;  // driven by thread_ until it is joined
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Capturer>> NewPulseCapturer(const PulseOptions& opts) {
  auto deadline = Clock::now() + opts.connectTimeout;
  auto c = std::make_unique<conn>();
  if (int e = c->connect(opts.server, deadline); e != 0) {
    return MakeError(std::string("audio: cannot connect to PulseAudio: ") + pa_strerror(e));
  }
  auto info = c->source(opts.source, deadline);
  if (!info.found) return MakeError("audio: no default sink monitor");
  if (info.spec.rate == 0 || info.spec.channels == 0) return MakeError("audio: bad mix format");

  pa_sample_spec want{PA_SAMPLE_FLOAT32LE, info.spec.rate, info.spec.channels};
  if (pa_sample_spec_valid(&want) == 0) return MakeError("audio: bad mix format");
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 everywhere: the server's choice
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &want));
  auto cap = std::make_unique<pulseCapturer>(static_cast<int>(want.rate), static_cast<int>(want.channels));
  pulseCapturer* p = cap.get();
  if (int e = c->record(info.name, want, attr, [p](const void* data, size_t n) { p->append(data, n); }, deadline);
      e != 0) {
    return MakeError(std::string("audio: cannot record from PulseAudio: ") + pa_strerror(e));
  }
  cap->start(std::move(c));
  return std::unique_ptr<Capturer>(std::move(cap));
}

Result<std::unique_ptr<Capturer>> NewCapturer() { return NewPulseCapturer(PulseOptions{}); }

}  // namespace tavmir::audio
