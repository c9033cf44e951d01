// pulseCapturer: the Linux loopback recorder. The only file that includes
// libpulse.
//
// Opening asks the server (through a short-lived context on a private main
// loop, with a deadline) for the native rate and channel count of the source,
// then records it with the simple API as 32-bit floats in 10 ms fragments.
// The simple API's read blocks, so a reader thread owned by the capturer
// reads fragment after fragment, mixes them down to mono and appends them to
// a buffer of at most MaxBuffered; Capture only takes what is there and so
// never waits for sound. Close stops the reader (it ends after the fragment it
// is reading, at most about 200 ms for the very first one) and frees the
// stream.
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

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
// this long: the reader's fragments and the caller's ticks are not in step,
// and a tick that falls between two fragments must not put a gap into a tone.
constexpr auto kStarved = std::chrono::milliseconds(30);
constexpr auto kFragment = std::chrono::milliseconds(10);
// The buffer holds at most this much sound; older samples are dropped when a
// caller falls behind.
constexpr int kMaxBufferedDivisor = 5;  // rate / 5: 200 ms

class pulseCapturer final : public Capturer {
 public:
  pulseCapturer(pa_simple* s, int rate, int channels, size_t fragBytes)
      : s_(s), rate_(rate), channels_(channels), fragBytes_(fragBytes), lastData_(Clock::now()) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~pulseCapturer() override { (void)Close(); }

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
    if (s_ == nullptr) return OK();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    pa_simple_free(s_);
    s_ = nullptr;
    return OK();
  }

 private:
  void readLoop() {
    Bytes raw(fragBytes_);
    const size_t maxBuffered = static_cast<size_t>(rate_ / kMaxBufferedDivisor);
    while (!stop_) {
      int err = 0;
      // A failed read means the server or the stream went away: the reader
      // ends and Capture reports silence from then on.
      if (pa_simple_read(s_, raw.data(), raw.size(), &err) < 0) return;
      std::vector<int16_t> mono = downmixMono(raw, channels_, 32, true);
      std::lock_guard lock(mu_);
      buf_.insert(buf_.end(), mono.begin(), mono.end());
      if (buf_.size() > maxBuffered) buf_.erase(buf_.begin(), buf_.end() - static_cast<ptrdiff_t>(maxBuffered));
      lastData_ = Clock::now();
    }
  }

  pa_simple* s_;  // used by the reader thread until it is joined
  const int rate_;
  const int channels_;
  const size_t fragBytes_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards buf_ and lastData_
  std::vector<int16_t> buf_;
  Clock::time_point lastData_;
  std::thread reader_;
};

// probe is a connection to the server for one question, on a private main
// loop driven by this thread.
class probe {
 public:
  probe() : ml_(pa_mainloop_new()) {
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Tavmir");
  }
  ~probe() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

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

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Capturer>> NewPulseCapturer(const PulseOptions& opts) {
  auto deadline = Clock::now() + opts.connectTimeout;
  pa_sample_spec spec{};
  std::string source;
  {
    probe p;
    if (int e = p.connect(opts.server, deadline); e != 0) {
      return MakeError(std::string("audio: cannot connect to PulseAudio: ") + pa_strerror(e));
    }
    auto info = p.source(opts.source, deadline);
    if (!info.found) return MakeError("audio: no default sink monitor");
    spec = info.spec;
    source = info.name;
  }
  if (spec.rate == 0 || spec.channels == 0) return MakeError("audio: bad mix format");

  pa_sample_spec want{PA_SAMPLE_FLOAT32LE, spec.rate, spec.channels};
  if (pa_sample_spec_valid(&want) == 0) return MakeError("audio: bad mix format");
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 everywhere: the server's choice
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &want));
  int err = 0;
  pa_simple* s = pa_simple_new(opts.server.empty() ? nullptr : opts.server.c_str(), "Tavmir", PA_STREAM_RECORD,
                               source.c_str(), "Screen audio", &want, nullptr, &attr, &err);
  if (s == nullptr) return MakeError(std::string("audio: cannot record from PulseAudio: ") + pa_strerror(err));
  return std::unique_ptr<Capturer>(
      new pulseCapturer(s, static_cast<int>(want.rate), static_cast<int>(want.channels), attr.fragsize));
}

Result<std::unique_ptr<Capturer>> NewCapturer() { return NewPulseCapturer(PulseOptions{}); }

}  // namespace tavmir::audio
