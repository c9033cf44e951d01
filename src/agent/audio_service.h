// The host's audio service: streams what the host's speakers play to one
// viewer, as ADPCM blocks (audio/adpcm.h).
//
//   idle --AppAudioStart, capturer opened--> streaming
//   streaming --AppAudioStop | AppAudioStart | Reset | a send error--> idle
//
// AppAudioStart opens a capturer first; when that fails the host logs
// "audio unavailable: <error>", answers nothing, and a stream already running
// goes on. Otherwise the running stream (at most one per session) is stopped
// and a worker thread starts: it sends AppAudioFormat {sampleRate, channels
// 1} through the relay sender, then every tick (480 samples' time, 10 ms at
// 48 kHz; the first at once) captures, encodes and sends AppAudioFrame
// payloads through the direct path's sender when a media channel was there
// at start, else through the relay sender. A capture of more than
// audio::MaxFrameSamples samples goes out as several frames; an empty capture
// sends nothing. A send error ends the stream silently; no message marks
// its end.
//
// AudioService: owned by the session's Services. Handle and Reset run on the
// session's worker thread; each audio stream runs on a thread of its own.
// Stopping (AppAudioStop, a new start, Reset, the destructor) cancels the
// stream's thread and waits for it; that thread closes its capturer before
// it ends, so the recorder is released by the time the stop returns. Handle
// never fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/service.h"
#include "audio/capturer.h"
#include "base/context.h"
#include "base/log.h"

namespace tavmir::agent {

// AudioOpener opens the capturer of one audio stream.
using AudioOpener = std::function<Result<std::unique_ptr<audio::Capturer>>()>;

// AudioTick is the capture period at rate: 480 samples' duration, in whole
// nanoseconds (10,884,353 ns at 44,100 Hz).
constexpr std::chrono::nanoseconds AudioTick(int rate) {
  return std::chrono::nanoseconds(480'000'000'000LL / rate);
}

class AudioService final : public Service {
 public:
  // open defaults to audio::NewCapturer.
  explicit AudioService(base::Logger& log, AudioOpener open = nullptr);
  ~AudioService() override;
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  [[nodiscard]] Status Handle(const Sender& send, const MediaChannel* media, protocol::AppType t,
                              ByteView body) override;
  // Reset stops the stream and waits until its recorder is released.
  void Reset() override { stop(); }

 private:
  void start(const Sender& relay, const MediaChannel* media);
  void stop();
  void stopLocked();  // mu_ held

  base::Logger& log_;
  AudioOpener open_;
  // Serialises start and stop and guards cancel_ and worker_. It is held
  // while a stop waits for the worker, which never takes it.
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::jthread worker_;
};

}  // namespace tavmir::agent
