#include "agent/audio_service.h"

#include <algorithm>

#include "audio/adpcm.h"
#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

namespace {

using Clock = std::chrono::steady_clock;

// sendSamples sends samples as AppAudioFrame payloads of at most
// audio::MaxFrameSamples samples each.
Status sendSamples(const Sender& send, const std::vector<int16_t>& samples) {
  std::span<const int16_t> rest(samples);
  while (!rest.empty()) {
    auto part = rest.first(std::min(rest.size(), audio::MaxFrameSamples));
    if (auto st = send(AppAudioFrame, audio::EncodeFrame(part)); !st) return st;
    rest = rest.subspan(part.size());
  }
  return OK();
}

// run is the worker of one stream: it owns the capturer and closes it on
// every way out, before the thread ends.
void run(const base::Context& ctx, std::unique_ptr<audio::Capturer> cap, const Sender& relay, const Sender& media) {
  int rate = cap->Format().SampleRate;
  (void)relay(AppAudioFormat, Encode(AudioFormat{.sampleRate = rate, .channels = 1}));
  const auto period = AudioTick(rate);
  auto next = Clock::now();
  while (!ctx.Done()) {
    auto samples = cap->Capture();
    if (!samples) break;
    if (auto st = sendSamples(media, *samples); !st) break;
    // Ticks missed while capturing or sending are dropped, not made up in a
    // burst.
    next += period;
    if (auto now = Clock::now(); next < now) next = now;
    if (ctx.WaitUntil(next)) break;
  }
  (void)cap->Close();
}

}  // namespace

AudioService::AudioService(base::Logger& log, AudioOpener open)
    : log_(log), open_(open ? std::move(open) : AudioOpener(audio::NewCapturer)) {}

AudioService::~AudioService() { stop(); }

Status AudioService::Handle(const Sender& send, const MediaChannel* media, AppType t, ByteView) {
  if (t == AppAudioStart) {
    start(send, media);
  } else if (t == AppAudioStop) {
    stop();
  }
  return OK();
}

void AudioService::start(const Sender& relay, const MediaChannel* media) {
  auto cap = open_();
  if (cap && (*cap)->Format().SampleRate <= 0) cap = MakeError("audio: bad mix format");
  if (!cap) {
    log_.Printf("audio unavailable: %s", cap.error().what());
    return;
  }
  std::lock_guard lock(mu_);
  stopLocked();
  // The stream's context hangs off no session context: only a stop ends it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Sender mediaSend = (media != nullptr && media->send) ? media->send : relay;
  cancel_ = std::move(cancel);
  worker_ = std::jthread([ctx = ctx, cap = std::move(*cap), relay, mediaSend]() mutable {
    run(ctx, std::move(cap), relay, mediaSend);
  });
}

void AudioService::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void AudioService::stopLocked() {
  if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  if (worker_.joinable()) worker_.join();
}

}  // namespace tavmir::agent
